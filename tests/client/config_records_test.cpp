// Configuration records and the four session operations over them.
#include "client/config_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for the session that owns the records.
class Session : public TBapiListItem {
 public:
  explicit Session(TqbCreateKey key) : TBapiListItem(key, nullptr, nullptr) {}
};

// A record's fields: descriptors laid out back to back and their values.
struct Fields {
  std::vector<FLDDesc> descs;
  std::vector<uint8_t> values;

  // Appends one text field and returns the object itself so that calls can be chained. A chain
  // that starts from a temporary must be copied into a named Fields, as the tests do, because the
  // returned reference dies with the temporary.
  Fields& Text(const char* name, const std::string& value, uint16_t length = 0) {
    FLDDesc desc{};
    desc.iFldNum = static_cast<uint16_t>(descs.size() + 1);
    std::strncpy(desc.szName, name, DBIMAXNAMELEN);
    desc.iFldType = fldZSTRING;
    // The offset is taken before the value is appended, so each field starts where the previous
    // one ended.
    desc.iOffset = static_cast<uint16_t>(values.size());
    // Without an explicit length the field gets one byte more than the text for the closing NUL:
    // "QUILLBASE" takes 10 bytes.
    desc.iLen = length != 0 ? length : static_cast<uint16_t>(value.size() + 1);
    values.insert(values.end(), value.begin(), value.end());
    // Growing adds zero bytes, which supply the NUL; a length shorter than the text cuts it off
    // instead and leaves no NUL.
    values.resize(desc.iOffset + desc.iLen);
    descs.push_back(desc);
    return *this;
  }
  uint16_t Count() const { return static_cast<uint16_t>(descs.size()); }
};

class ConfigRecordsTest : public ::testing::Test {
 protected:
  TqbResult Add(const char* path, const Fields& fields) {
    return qbCfgAddRecord(*session_, records_, path, fields.Count(), fields.descs.data(),
                          fields.values.data());
  }
  const TBaseCfgrecord& At(int32_t i) const {
    return *dynamic_cast<const TBaseCfgrecord*>(records_.ItemAt(i));
  }

  // The records keep a pointer to the session as their owner. Members are destroyed in reverse
  // order, so declaring the session first keeps it alive until the records are gone.
  TGraniteOwned<Session> session_{qbCreate<Session>()};
  TGraniteCollection records_;
};

constexpr const char* kCards = "\\DATABASES\\CARDS\\DB INFO";

TEST_F(ConfigRecordsTest, AddGetModifyDrop) {
  // The fields take 10 and 13 bytes, so PATH starts at offset 10 and the values come to 23 bytes.
  const Fields fields = Fields().Text("TYPE", "QUILLBASE").Text("PATH", "/data/cards/");
  EXPECT_EQ(Add(kCards, fields), kqbResSuccess);
  EXPECT_EQ(session_->LastError(), kqbResRecordNotFound);  // the look-up that came first
  ASSERT_EQ(records_.Count(), 1);
  EXPECT_EQ(At(0).Owner(), session_.get());
  EXPECT_EQ(At(0).ValueSize(), fields.values.size());

  // The starting 9 is a wrong count on purpose, to show that the call overwrites it. The buffers
  // must already have room for both descriptors and all the values.
  uint16_t count = 9;
  FLDDesc descs[2];
  std::vector<uint8_t> values(fields.values.size());
  EXPECT_EQ(qbCfgGetRecord(records_, kCards, count, descs, values.data()), kqbResSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::memcmp(descs, fields.descs.data(), sizeof descs), 0);
  EXPECT_EQ(values, fields.values);
  count = 9;
  // With null buffers only the count is reported, so a caller can learn how many descriptors to
  // make room for.
  EXPECT_EQ(qbCfgGetRecord(records_, kCards, count, nullptr, nullptr), kqbResSuccess);
  EXPECT_EQ(count, 2);

  // Paths compare exactly; a path that exists is left as it is.
  EXPECT_EQ(qbCfgGetRecord(records_, "\\databases\\cards\\db info", count, nullptr, nullptr),
            kqbResRecordNotFound);
  // A failed look-up also sets the count, to 0, so the 2 from the previous call does not linger.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Add(kCards, Fields().Text("PATH", "/elsewhere/")), kqbResSuccess);
  EXPECT_EQ(session_->LastError(), kqbResSuccess);
  EXPECT_EQ(records_.Count(), 1);
  EXPECT_EQ(At(0).TextValue("PATH"), "/data/cards/");
  EXPECT_EQ(Add("\\databases\\cards\\db info", fields), kqbResSuccess);
  EXPECT_EQ(records_.Count(), 2);

  // Modifying replaces the whole field list and does not merge by name: TYPE disappears and only
  // the new PATH remains.
  const Fields other = Fields().Text("PATH", "/other/");
  EXPECT_EQ(
      qbCfgModifyRecord(records_, kCards, other.Count(), other.descs.data(), other.values.data()),
      kqbResSuccess);
  EXPECT_EQ(At(0).FieldCount(), 1);
  EXPECT_EQ(At(0).TextValue("PATH"), "/other/");
  // A count of zero is valid even with null pointers, and empties the record without dropping it.
  EXPECT_EQ(qbCfgModifyRecord(records_, kCards, 0, nullptr, nullptr), kqbResSuccess);
  EXPECT_EQ(At(0).FieldCount(), 0);
  EXPECT_EQ(At(0).ValueSize(), 0u);
  EXPECT_EQ(At(0).Values(), nullptr);
  EXPECT_EQ(qbCfgModifyRecord(records_, "\\NONE", 0, nullptr, nullptr), kqbResRecordNotFound);

  EXPECT_EQ(qbCfgDropRecord(records_, kCards), kqbResSuccess);
  EXPECT_EQ(records_.Count(), 1);
  // Dropping the first record moves the second one down to index 0.
  EXPECT_EQ(At(0).Path(), "\\databases\\cards\\db info");
  EXPECT_EQ(qbCfgDropRecord(records_, kCards), kqbResRecordNotFound);
  EXPECT_EQ(qbCfgGetRecord(records_, nullptr, count, nullptr, nullptr), kqbResRecordNotFound);
}

TEST_F(ConfigRecordsTest, FieldsOutsideTheValuesAreRefused) {
  const Fields good = Fields().Text("PATH", "/data/cards/");
  Fields past = Fields().Text("A", "abc").Text("PATH", "xyz");
  // FieldsFit is given no buffer size, so the limit can only come from the descriptors, whose
  // lengths 4 + 4 make the 8.
  past.descs[1].iOffset = 6;  // 6 + 4 > 8 bytes of values
  Fields wide = Fields().Text("PATH", "abc");
  // The end is 65535 + 65535 = 131070, past the single length of 65535. Kept in 16 bits the sum
  // would wrap to 65534 and seem to fit.
  wide.descs[0].iOffset = 0xFFFF;
  wide.descs[0].iLen = 0xFFFF;
  struct Case {
    const char* what;
    uint16_t count;
    // These pointers refer to the vectors of the Fields objects above, which must stay alive and
    // unchanged while the cases run.
    const FLDDesc* descs;
    const uint8_t* values;
  } cases[] = {
      {"a field past the values", past.Count(), past.descs.data(), past.values.data()},
      {"offset and length at their widest", wide.Count(), wide.descs.data(), wide.values.data()},
      {"no descriptors", 1, nullptr, good.values.data()},
      {"no values", good.Count(), good.descs.data(), nullptr},
  };
  ASSERT_EQ(Add(kCards, good), kqbResSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(TBaseCfgrecord::FieldsFit(c.count, c.descs, c.values));
    EXPECT_EQ(qbCfgAddRecord(*session_, records_, "\\NEW", c.count, c.descs, c.values),
              kqbResInvalidParameter);
    EXPECT_EQ(records_.Count(), 1);
    EXPECT_EQ(qbCfgModifyRecord(records_, kCards, c.count, c.descs, c.values),
              kqbResInvalidParameter);
    // A refused change leaves the stored record whole, so the check has to come before the old
    // fields are replaced.
    EXPECT_EQ(At(0).FieldCount(), 1);
    EXPECT_EQ(At(0).TextValue("PATH"), "/data/cards/");
  }
  // A null path is an invalid parameter when adding, whereas the look-up in the test above reports
  // it as not found.
  EXPECT_EQ(qbCfgAddRecord(*session_, records_, nullptr, 0, nullptr, nullptr),
            kqbResInvalidParameter);
  EXPECT_EQ(records_.Count(), 1);
}

TEST_F(ConfigRecordsTest, TextValueIsReadInsideItsField) {
  // The cut PATH is followed directly by the bytes of NEXT, so a read that ran on to the next NUL
  // would return "/data/more".
  Fields fields = Fields().Text("PATH", "/data/cards/", 6).Text("NEXT", "more").Text("path", "x");
  ASSERT_EQ(Add(kCards, fields), kqbResSuccess);
  EXPECT_EQ(At(0).TextValue("PATH"), "/data/");  // no NUL within its 6 bytes
  EXPECT_EQ(At(0).TextValue("path"), "x");       // names compare exactly
  EXPECT_EQ(At(0).TextValue("Path"), std::nullopt);
}

}  // namespace
