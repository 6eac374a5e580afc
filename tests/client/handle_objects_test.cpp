/*
 * Follows handle objects from qbCreate to their end by Free, by the reset of a TGraniteOwned or by
 * the end of their collection, and checks that a handle leads back to its object only in between.
 * Probe writes a line to the test's log from Init and from Teardown, saying whether the object was
 * listed in its collection and had a handle id at that moment, so the log shows the order of the
 * steps. The log must outlive the objects, because Teardown still appends to it. Registry counts
 * are compared with a count taken at the start of the test, since other objects may be registered
 * already. The later tests cover stored error codes, the base class's default answers and the
 * message box for unsupported calls, which may free the object that opened it.
 */
#include "client/handle_objects.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base_database.h"
#include "client/bde_support.h"
#include "platform/headless_ui.h"
#include "tests/client/fake_cursor.h"

namespace {

// A handle object whose Init and Teardown call a virtual hook, and which
// records what it sees of the registry and its collection at each step.
class Probe : public TBapiListItem {
 public:
  // qbCreate supplies the key, so tests pass the arguments from owner on. To reach fail_init a
  // test has to spell out the kind before it.
  Probe(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
        std::vector<std::string>* log, TqbHandleKind kind = TqbHandleKind::kCursor,
        bool fail_init = false)
      : TBapiListItem(key, owner, collection), log_(log), kind_(kind), fail_init_(fail_init) {}

  // The kind decides which handle types find the object. With kNone it gets no registry entry at
  // all.
  TqbHandleKind HandleKind() const override { return kind_; }

 protected:
  // Called from Init and Teardown to show when these run. Inside a base class constructor or
  // destructor C++ would pick Probe's version, so "Derived" in the log proves that the object was
  // whole at both steps.
  virtual std::string Hook() const { return "Probe"; }

  void Init() override {
    // Logged before the throw, so that a failed Init leaves its line too.
    log_->push_back("init " + Hook() + State());
    if (fail_init_) throw std::runtime_error("init failed");
  }
  void Teardown() noexcept override { log_->push_back("teardown " + Hook() + State()); }

 private:
  // Whether the object is listed and registered at this moment.
  std::string State() const {
    // An object without a collection counts as unlisted; the null test has to come before IndexOf.
    const bool listed = OwningCollection() != nullptr && OwningCollection()->IndexOf(this) >= 0;
    return std::string(listed ? " listed" : " unlisted") + (HandleId() != 0 ? " registered" : "");
  }

  // Not owned.
  std::vector<std::string>* log_;
  TqbHandleKind kind_;
  bool fail_init_;
};

// Differs from Probe only in Hook and in its type, which also lets a test ask for the wrong class.
class Derived : public Probe {
 public:
  using Probe::Probe;

 protected:
  std::string Hook() const override { return "Derived"; }
};

TEST(HandleObjectLife, InitAndTeardownRunTheClassOwnOverrides) {
  std::vector<std::string> log;
  TGraniteCollection collection;
  const size_t live = qbHandleRegistry().Count();
  Derived* object = qbCreate<Derived>(nullptr, &collection, &log);
  EXPECT_EQ(collection.IndexOf(object), 0);
  EXPECT_NE(object->HandleId(), 0u);
  EXPECT_EQ(qbHandleRegistry().Count(), live + 1);
  TGraniteObject::Free(object);
  // Neither line says "registered": the id is not yet given when Init runs and is already
  // withdrawn when Teardown runs. The collection is different, as the object joins it after Init
  // and leaves it after Teardown.
  EXPECT_EQ(log, (std::vector<std::string>{"init Derived unlisted", "teardown Derived listed"}));
  EXPECT_EQ(collection.Count(), 0);
  EXPECT_EQ(qbHandleRegistry().Count(), live);
}

TEST(HandleObjectLife, AFailedInitLeavesNothingAndPassesTheException) {
  std::vector<std::string> log;
  TGraniteCollection collection;
  const size_t live = qbHandleRegistry().Count();
  EXPECT_THROW(qbCreate<Derived>(nullptr, &collection, &log, TqbHandleKind::kCursor, true),
               std::runtime_error);
  // Teardown runs even though Init threw, so it must cope with a half-initialised object. The
  // object never joined the collection, hence "unlisted" here where a normal Free logs "listed".
  EXPECT_EQ(log, (std::vector<std::string>{"init Derived unlisted", "teardown Derived unlisted"}));
  EXPECT_EQ(collection.Count(), 0);
  EXPECT_EQ(qbHandleRegistry().Count(), live);
}

TEST(HandleObjectLife, FreeingTheCollectionEndsEveryObjectByTheProtocol) {
  std::vector<std::string> log;
  const size_t live = qbHandleRegistry().Count();
  std::vector<uint32_t> ids;
  {
    // The inner block ends the collection while the log and the ids are still there to be checked.
    TGraniteCollection collection;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(qbCreate<Probe>(nullptr, &collection, &log)->HandleId());
    }
    qbCreate<Probe>(nullptr, &collection, &log, TqbHandleKind::kNone);  // never handed out
    // Four objects are listed but only three are registered, because the kNone object has no
    // entry.
    EXPECT_EQ(qbHandleRegistry().Count(), live + 3);
  }
  EXPECT_EQ(qbHandleRegistry().Count(), live);
  // Only the ids are kept, since the objects themselves are gone by now.
  for (uint32_t id : ids) EXPECT_EQ(qbLookUp<Probe>(hDBICur{id}), nullptr);
  // Taken out of the list before each is freed, last first.
  EXPECT_EQ(log.back(), "teardown Probe unlisted");
  // Four objects, each with one init and one teardown line.
  EXPECT_EQ(log.size(), 8u);
}

TEST(HandleObjectLife, AnObjectWithoutCollectionIsOwnedByItsCreator) {
  std::vector<std::string> log;
  TGraniteOwned<Probe> object(qbCreate<Probe>(nullptr, nullptr, &log));
  // The index is 0 without a collection as well, so 0 does not prove that an object is listed.
  EXPECT_EQ(object->IndexInOwner(), 0);
  EXPECT_EQ(qbLookUp<Probe>(qbHandleOf<hDBICur>(object.get())), object.get());
  // Copied before the reset, after which the object can no longer be asked.
  const uint32_t id = object->HandleId();
  object.reset();
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{id}), nullptr);
  EXPECT_EQ(log.back(), "teardown Probe unlisted");
}

// A handle object that always lives in the same memory.
class SameMemory : public TBapiListItem {
 public:
  SameMemory(TqbCreateKey key, TqbHandleKind kind) : TBapiListItem(key, nullptr, nullptr), kind_(kind) {}
  TqbHandleKind HandleKind() const override { return kind_; }
  static void* operator new(size_t size) {
    // Refuses a second live object as well as one too large for the slot, so two objects can never
    // share the memory at once.
    if (size > sizeof(slot_) || taken_) throw std::bad_alloc();
    taken_ = true;
    return slot_;
  }
  // Only marks the slot as free; the next creation gets the same address.
  static void operator delete(void*) { taken_ = false; }

 private:
  TqbHandleKind kind_;
  // The slot must be large enough for a SameMemory and aligned for any ordinary type. Should the
  // class outgrow 256 bytes, creation throws instead of writing past the end.
  alignas(std::max_align_t) static inline unsigned char slot_[256];
  static inline bool taken_ = false;
};

TEST(HandleRegistry, AFreedObjectsHandleStaysRefusedAfterItsMemoryIsReused) {
  SameMemory* first = qbCreate<SameMemory>(TqbHandleKind::kCursor);
  const hDBICur old_handle = qbHandleOf<hDBICur>(first);
  EXPECT_EQ(qbLookUp<SameMemory>(old_handle), first);
  TGraniteObject::Free(first);
  SameMemory* second = qbCreate<SameMemory>(TqbHandleKind::kCursor);
  // The point of the test rests on this: at different addresses, refusing the old handle would
  // prove nothing about reused memory.
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  // The address is valid again, so only a fresh id can tell the old handle from the new object.
  EXPECT_EQ(qbLookUp<SameMemory>(old_handle), nullptr);
  EXPECT_EQ(qbLookUp<SameMemory>(qbHandleOf<hDBICur>(second)), second);
  EXPECT_NE(second->HandleId(), old_handle.id);
  TGraniteObject::Free(second);
}

TEST(HandleRegistry, AHandleFindsOnlyAnObjectOfItsKind) {
  std::vector<std::string> log;
  TGraniteCollection collection;
  Probe* cursor = qbCreate<Probe>(nullptr, &collection, &log, TqbHandleKind::kCursor);
  Probe* session = qbCreate<Probe>(nullptr, &collection, &log, TqbHandleKind::kSession);
  Probe* filter = qbCreate<Probe>(nullptr, &collection, &log, TqbHandleKind::kFilter);
  // Taken as bare numbers, so that each can be wrapped in handle types it was not issued for.
  const uint32_t c = cursor->HandleId();
  const uint32_t s = session->HandleId();
  const uint32_t f = filter->HandleId();

  EXPECT_EQ(qbLookUp<Probe>(hDBICur{c}), cursor);
  EXPECT_EQ(qbLookUp<Probe>(hDBIDb{c}), nullptr);
  EXPECT_EQ(qbLookUp<Probe>(hDBISes{c}), nullptr);
  EXPECT_EQ(qbLookUp<Probe>(hDBISes{s}), session);
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{s}), nullptr);
  EXPECT_EQ(qbLookUp<Probe>(hDBIFilter{f}), filter);
  // hDBIObj names any handle object, but not a filter.
  EXPECT_EQ(qbLookUp<Probe>(hDBIObj{c}), cursor);
  EXPECT_EQ(qbLookUp<Probe>(hDBIObj(hDBISes{s})), session);
  EXPECT_EQ(qbLookUp<Probe>(hDBIObj{f}), nullptr);
  // Nil, and an object of another class.
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{0}), nullptr);
  // The kind fits, but the object is a plain Probe; the look-up checks the class as well as the
  // kind.
  EXPECT_EQ(qbLookUp<Derived>(hDBICur{c}), nullptr);
  EXPECT_EQ(qbHandleRegistry().KindOf(s), TqbHandleKind::kSession);
}

TEST(HandleRegistry, ALookUpAsTheKindsOwnClassFindsOnlyObjectsOfThatClass) {
  // The registry answers such a look-up from the class pointer it worked out
  // when the object joined: it must agree with what a dynamic_cast answers.
  std::vector<std::string> log;
  const std::vector<TFakeField> fields = {{"KEY", fldINT32, qbfldInt32, 4}};
  TGraniteOwned<TFakeCursor> fake(qbCreate<TFakeCursor>(nullptr, nullptr, "T", fields));
  TGraniteOwned<Probe> probe(qbCreate<Probe>(nullptr, nullptr, &log, TqbHandleKind::kCursor));
  // A Probe that claims the database kind without being a TBaseDatabase, so kind and class
  // disagree.
  TGraniteOwned<Probe> database(
      qbCreate<Probe>(nullptr, nullptr, &log, TqbHandleKind::kDatabase));
  const uint32_t f = fake->HandleId();
  const uint32_t p = probe->HandleId();
  const uint32_t d = database->HandleId();

  // The cast makes both sides the same pointer type, and so the address of the TBaseTable part.
  EXPECT_EQ(qbLookUp<TBaseTable>(hDBICur{f}), static_cast<TBaseTable*>(fake.get()));
  EXPECT_EQ(qbLookUp<TFakeCursor>(hDBICur{f}), fake.get());
  EXPECT_EQ(qbLookUp<TBaseTable>(hDBICur{p}), nullptr);  // a cursor kind, not a table
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{p}), probe.get());
  // Right kind, wrong class: the class pointer kept for this entry has to be null.
  EXPECT_EQ(qbLookUp<TBaseDatabase>(hDBIDb{d}), nullptr);
  EXPECT_EQ(qbLookUp<TBaseDatabase>(hDBIDb{f}), nullptr);   // another kind
  EXPECT_EQ(qbLookUp<TBaseDatabase>(hDBIXact{f}), nullptr);
  EXPECT_EQ(qbLookUp<TBaseTable>(hDBICur{d}), nullptr);
  EXPECT_EQ(qbLookUp<TBaseTable>(hDBICur{0}), nullptr);
  EXPECT_EQ(qbLookUp<TBapiListItem>(hDBIObj{f}), static_cast<TBapiListItem*>(fake.get()));
  fake.reset();
  // The stored class pointer must go together with the entry, or this would return a freed cursor.
  EXPECT_EQ(qbLookUp<TBaseTable>(hDBICur{f}), nullptr);
}

TEST(HandleRegistry, TheEntryFoundLastIsForgottenWhenItsIdGoes) {
  std::vector<std::string> log;
  Probe* a = qbCreate<Probe>(nullptr, nullptr, &log);
  Probe* b = qbCreate<Probe>(nullptr, nullptr, &log);
  const uint32_t ida = a->HandleId();
  const uint32_t idb = b->HandleId();
  // Found last, then freed: the remembered entry must not answer.
  ASSERT_EQ(qbLookUp<Probe>(hDBICur{ida}), a);
  TGraniteObject::Free(a);
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{ida}), nullptr);
  // An id that has gone answers kNone, not the kind it once had.
  EXPECT_EQ(qbHandleRegistry().KindOf(ida), TqbHandleKind::kNone);
  // Another id freed while one is remembered leaves the remembered one.
  ASSERT_EQ(qbLookUp<Probe>(hDBICur{idb}), b);
  Probe* c = qbCreate<Probe>(nullptr, nullptr, &log, TqbHandleKind::kSession);
  const uint32_t idc = c->HandleId();
  TGraniteObject::Free(c);
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{idb}), b);
  EXPECT_EQ(qbLookUp<Probe>(hDBISes{idc}), nullptr);
  // New objects (and their new entries) are found while one is remembered.
  ASSERT_EQ(qbLookUp<Probe>(hDBICur{idb}), b);
  std::vector<Probe*> more;
  // Adds 64 entries while b's is remembered. If the registry moves its entries as it grows, what
  // it remembers must still lead to b.
  for (int i = 0; i < 64; ++i) more.push_back(qbCreate<Probe>(nullptr, nullptr, &log));
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{idb}), b);
  // Each of these look-ups finds a different entry than the last, so the remembered one is
  // replaced every time.
  for (Probe* m : more) EXPECT_EQ(qbLookUp<Probe>(qbHandleOf<hDBICur>(m)), m);
  for (Probe* m : more) TGraniteObject::Free(m);
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{idb}), b);
  TGraniteObject::Free(b);
  EXPECT_EQ(qbLookUp<Probe>(hDBICur{idb}), nullptr);
}

TEST(HandleObject, SetErrorNotesOnlyNonZeroCodes) {
  std::vector<std::string> log;
  TGraniteOwned<Probe> object(qbCreate<Probe>(nullptr, nullptr, &log));
  EXPECT_TRUE(object->NoError());
  object->SetError(kqbResEndOfTable);
  EXPECT_EQ(object->LastError(), kqbResEndOfTable);
  EXPECT_EQ(qbLastErrorCode(), kqbResEndOfTable);
  // Success clears the object's own code but leaves the code noted for qbLastErrorCode. Only
  // qbNoteResultCode(0) below clears that one.
  object->SetError(kqbResSuccess);
  EXPECT_TRUE(object->NoError());
  EXPECT_EQ(qbLastErrorCode(), kqbResEndOfTable);
  EXPECT_EQ(qbNoteResultCode(0), 0);
  EXPECT_EQ(qbLastErrorCode(), 0);
}

TEST(HandleObject, OwnerIndexAndTheBaseAnswers) {
  std::vector<std::string> log;
  TGraniteCollection collection;
  Probe* owner = qbCreate<Probe>(nullptr, &collection, &log);
  Probe* child = qbCreate<Probe>(owner, &collection, &log);
  EXPECT_EQ(child->Owner(), owner);
  EXPECT_EQ(child->OwningCollection(), &collection);
  // The index is the place in the collection, where the owner was listed first. As the collection
  // frees last first, the child goes before its owner.
  EXPECT_EQ(child->IndexInOwner(), 1);
  uint16_t length = 9;
  // The base class refuses to read a property but accepts a write and a validation, and
  // NativeError hands its code back unchanged. None of this touches the object's error, as NoError
  // shows at the end.
  EXPECT_EQ(child->GetProp(0x00050000, nullptr, 0, length), kqbResNotSupported);
  EXPECT_EQ(child->SetProp(0x00050000, 1), kqbResSuccess);
  EXPECT_EQ(child->ValidateProp(0x00050000, 1), kqbResSuccess);
  EXPECT_EQ(child->NativeError(0x2801), 0x2801);
  EXPECT_TRUE(child->NoError());
}

class NotSupportedTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_;  // outlives the objects that write to it
  platform::HeadlessUi ui_;
  // Takes ui_ by reference, so it must be declared after it and end before it.
  platform::ScopedUi scoped_{ui_};
  // Declared last and so destroyed first: the objects it still holds write their teardown lines
  // while log_ is alive.
  TGraniteCollection collection_;
};

TEST_F(NotSupportedTest, ThreeKindsWithAndWithoutAWord) {
  // kSilent and kBox set the object's error, kNoSet leaves it alone. A box needs a word: with an
  // empty one even kBox and kNoSet stay silent.
  enum Kind { kSilent, kBox, kNoSet };
  struct Case {
    Kind kind;
    const char* word;
    bool box;
    TqbResult last_error;  // starting from 0x2202
    const char* box_text;
  } cases[] = {
      {kSilent, "", false, kqbResNotSupported, nullptr},
      {kSilent, "GETLDNAME", false, kqbResNotSupported, nullptr},
      {kBox, "", false, kqbResNotSupported, nullptr},
      {kBox, "ADDPASSWORD", true, kqbResNotSupported, "BDE Call DBIADDPASSWORD not supported."},
      {kNoSet, "", false, kqbResEndOfTable, nullptr},
      {kNoSet, "QALLOC", true, kqbResEndOfTable, "BDE Call DBIQALLOC not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " word '" << c.word << "'");
    ui_.Clear();
    Probe* object = qbCreate<Probe>(nullptr, &collection_, &log_);
    // Starts from another code, so that an error left alone can be told from one that was set.
    object->SetError(kqbResEndOfTable);
    TqbResult result = 0;
    switch (c.kind) {
      case kSilent: result = object->NotSupportedSilent(c.word); break;
      case kBox: result = object->NotSupported(c.word); break;
      case kNoSet: result = object->NotSupportedNoSet(c.word); break;
    }
    EXPECT_EQ(result, kqbResNotSupported);
    EXPECT_EQ(object->LastError(), c.last_error);
    const auto boxes = ui_.Boxes();
    // Stops the test on a mismatch, because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].text, c.box_text);
      EXPECT_EQ(boxes[0].caption, "Quillbase System Message");
      EXPECT_EQ(boxes[0].kind, platform::MessageKind::kInformation);
      EXPECT_EQ(boxes[0].buttons, platform::MessageButtons::kOk);
      EXPECT_TRUE(boxes[0].task_modal);
    }
    TGraniteObject::Free(object);
  }
}

TEST_F(NotSupportedTest, TheWordsOfTheClientTableNameTheCall) {
  Probe* object = qbCreate<Probe>(nullptr, &collection_, &log_);
  EXPECT_EQ(object->NotSupported(TqbCallWord::kDropPassword), kqbResNotSupported);
  EXPECT_EQ(object->NotSupportedNoSet(TqbCallWord::kQExecDirect), kqbResNotSupported);
  EXPECT_EQ(object->NotSupportedSilent(TqbCallWord::kConfigPosition), kqbResNotSupported);
  const auto boxes = ui_.Boxes();
  // Three calls but two boxes, since the silent one shows none; the second box therefore belongs
  // to kQExecDirect.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "BDE Call DBIDROPPASSWORD not supported.");
  EXPECT_EQ(boxes[1].text, "BDE Call DBIQEXECDIRECT not supported.");
}

TEST_F(NotSupportedTest, TheBoxMayFreeTheObject) {
  // A modal box runs the event loop: here a handler frees the object while
  // the box is open. Under AddressSanitizer any later use of it would fail.
  for (int no_set = 0; no_set < 2; ++no_set) {
    Probe* object = qbCreate<Probe>(nullptr, &collection_, &log_);
    // Read now, because the object is gone by the time the call returns.
    const uint32_t id = object->HandleId();
    // The handler runs while the box is open, so the call has to finish without touching the
    // object again.
    ui_.Script(platform::MessageAnswer::kOk, [object] { TGraniteObject::Free(object); });
    const TqbResult result =
        no_set != 0 ? object->NotSupportedNoSet("PACKTABLE") : object->NotSupported("PACKTABLE");
    EXPECT_EQ(result, kqbResNotSupported);
    EXPECT_EQ(qbLookUp<Probe>(hDBICur{id}), nullptr);
    EXPECT_EQ(collection_.Count(), 0);
    // NotSupportedNoSet sets no error, so only the first round has a code to check. It must be
    // noted even though the object that would hold it has been freed.
    if (no_set == 0) {
      EXPECT_EQ(qbLastErrorCode(), kqbResNotSupported);
    }
  }
  // Both scripted answers were used, so a box did open in each round.
  EXPECT_EQ(ui_.ScriptLeft(), 0u);
}

}  // namespace
