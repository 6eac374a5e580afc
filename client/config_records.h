// Configuration records: what the class library adds to a session's
// configuration (DbiCfgAddRecord and its kin), and the four operations over
// a session's collection of them.
//
// A TBaseCfgrecord is named by a configuration path (compared exactly: case
// matters) and holds owned copies of its field descriptors and of its values,
// a block as large as the descriptors' iLen add up to. Every descriptor's
// field lies inside that block: descriptors whose iOffset + iLen reach past
// it are refused (0x2702) and the record keeps what it had, so a field's value
// is never read outside the record.
//
// A record whose path holds "INFO" describes a database: its name is the path
// from the twelfth character up to the next '\', its folder the text of its
// field named "PATH" (database_lists.h turns such records into DBDesc rows).
//
// The session keeps its configuration records in a TGraniteCollection, in the
// order added, and puts qbCfgGetRecord, qbCfgAddRecord, qbCfgModifyRecord and
// qbCfgDropRecord in its slots. Their results are returned and not stored as
// the session's last error, except where a comment says so.
//
// Records belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_CONFIG_RECORDS_H_
#define QB_CLIENT_CONFIG_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/bde_types.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/result_codes.h"

class TBaseCfgrecord : public TBapiListItem {
 public:
  // A record of |session|, to be listed in |collection| (the session's
  // configuration records), named |path| (nil: the empty path). Init takes
  // the fields by SetFields(|count|, |descs|, |values|) (the arrays need
  // live only until then) and throws std::invalid_argument when it refuses
  // them; check them with FieldsFit first.
  TBaseCfgrecord(TqbCreateKey key, TBapiListItem* session, TGraniteCollection* collection,
                 const char* path, uint16_t count, const FLDDesc* descs, const uint8_t* values);

  const std::string& Path() const { return path_; }
  uint16_t FieldCount() const { return static_cast<uint16_t>(descs_.size()); }
  // The |FieldCount()| descriptors (nil when there are none).
  const FLDDesc* FieldDescs() const { return descs_.empty() ? nullptr : descs_.data(); }
  // The values, ValueSize() bytes (nil when there are none).
  const uint8_t* Values() const { return values_.empty() ? nullptr : values_.data(); }
  // The sum of the descriptors' iLen.
  uint32_t ValueSize() const { return static_cast<uint32_t>(values_.size()); }

  // True when SetFields takes these fields: a count of 0, or |descs| given and
  // every descriptor's iOffset + iLen within the sum of their iLen, with
  // |values| given when that sum is above 0.
  static bool FieldsFit(uint16_t count, const FLDDesc* descs, const uint8_t* values);
  // Replaces the fields: with a count of 1 or more, copies of |count|
  // descriptors and of ValueSize() bytes of |values|; with 0, no fields and
  // no values. 0; fields that do not fit (FieldsFit): 0x2702, nothing changed.
  TqbResult SetFields(uint16_t count, const FLDDesc* descs, const uint8_t* values);

  // The text of the first field whose szName is exactly |name|: its bytes up
  // to the first NUL, within the field's iLen bytes. Nothing when no field
  // has that name.
  std::optional<std::string> TextValue(std::string_view name) const;

 protected:
  // SetFields over the arrays given at construction.
  void Init() override;

 private:
  std::string path_;
  std::vector<FLDDesc> descs_;
  std::vector<uint8_t> values_;
  // The fields given at construction, until Init has taken them.
  uint16_t pending_count_;
  const FLDDesc* pending_descs_;
  const uint8_t* pending_values_;
};

// The first record of |records| whose path equals |path| exactly; nil when
// none (also for a nil path).
TBaseCfgrecord* qbFindCfgRecord(const TGraniteCollection& records, const char* path);

// CfgGetRecord: |count| := 0; the first record named |path| gives its field
// count, its descriptors (count x 62 bytes, into |descs| when given) and its
// values (ValueSize() bytes, into |values| when given): 0. None (also a nil
// path): 0x2206.
TqbResult qbCfgGetRecord(const TGraniteCollection& records, const char* path, uint16_t& count,
                         FLDDesc* descs, uint8_t* values);
// CfgAddRecord: qbCfgGetRecord(|path|) first, its result stored as
// |session|'s last error. A path that exists: nothing added, 0. Otherwise a
// new record of |session| named |path| with the fields joins |records|: 0;
// fields that do not fit, or a nil path: 0x2702, nothing added.
TqbResult qbCfgAddRecord(TBapiListItem& session, TGraniteCollection& records, const char* path,
                         uint16_t count, const FLDDesc* descs, const uint8_t* values);
// CfgModifyRecord: SetFields on the first record named |path|: its result;
// none: 0x2206.
TqbResult qbCfgModifyRecord(TGraniteCollection& records, const char* path, uint16_t count,
                            const FLDDesc* descs, const uint8_t* values);
// CfgDropRecord: frees the first record named |path|: 0; none: 0x2206.
TqbResult qbCfgDropRecord(TGraniteCollection& records, const char* path);

#endif  // QB_CLIENT_CONFIG_RECORDS_H_
