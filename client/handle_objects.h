// Handle objects: the base of the engine object, sessions, databases,
// cursors and their helpers, with their life protocol, their last result
// code and the three ways of answering "not supported".
//
// Life protocol. A handle object is made only by qbCreate<T>(...) and ended
// only by TGraniteObject::Free (directly, or by the collection that lists
// it):
//   qbCreate  constructs T (constructors only store fields; they make no
//             virtual call), runs the virtual Init (the work that needs the
//             class's own overrides), lists the object in its owning
//             collection and, when its HandleKind is not kNone, registers its
//             handle (handle_registry.h);
//   Free      unregisters the handle, runs the virtual Teardown (the work that
//             needs overrides before the object goes; never throws), takes the
//             object out of its owning collection and deletes it (destructors
//             make no virtual call).
// When Init throws, the object is ended as by Free (Teardown must therefore
// accept an object whose Init did not finish) and the exception passes on.
// An object frees the collections it owns in its Teardown, while its own
// overrides (which its items may call back) still work; the collections'
// destructors then find them empty.
// Constructors take a TqbCreateKey that only qbCreate can make, so no handle
// object exists that skipped Init.
//
// Result codes. Every operation passes the code it produces through SetError
// of the object it acts on; a non-zero code is also noted as the process's
// qbLastErrorCode (bde_support.h).
//
// Not supported. An operation that the engine does not offer answers 0x3001
// silently (NotSupportedSilent), with the box "BDE Call DBI<word> not
// supported." (NotSupported), or with the box and without storing the code
// (NotSupportedNoSet); an empty word shows no box. The box is modal and runs
// the event loop, which may free this very object: the code is stored before
// the box opens and nothing of the object is used after it closes.
//
// Objects belong to the client's one thread.
#ifndef QB_CLIENT_HANDLE_OBJECTS_H_
#define QB_CLIENT_HANDLE_OBJECTS_H_

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/bde_types.h"
#include "client/client_strings.h"
#include "client/collections.h"
#include "client/handle_registry.h"
#include "foundation/result_codes.h"

class TBapiListItem;

template <class T, class... Args>
T* qbCreate(Args&&... args);

// The pass that only qbCreate can make: every handle object's constructor
// takes one.
class TqbCreateKey {
 private:
  TqbCreateKey() = default;
  template <class T, class... Args>
  friend T* qbCreate(Args&&... args);
};

class TBapiListItem : public TGraniteObject {
 public:
  // The object that made this one (engine object for a session, session for
  // a database, database for a cursor); nil for the engine object.
  TBapiListItem* Owner() const { return owner_; }
  // The collection that lists this object, or nil.
  TGraniteCollection* OwningCollection() const { return collection_; }

  // The last result code; 0 after construction.
  TqbResult LastError() const { return last_error_; }
  // Last error := |code|; a non-zero code is also noted as qbLastErrorCode.
  // Inline: every entry point sets it at least twice.
  void SetError(TqbResult code) {
    last_error_ = code;
    if (code != kqbResSuccess) NoteResultCode(code);
  }
  // True when the last error is 0.
  bool NoError() const { return last_error_ == kqbResSuccess; }
  // The object's index in its owning collection; 0 without a collection.
  int32_t IndexInOwner() const;

  // The id of this object's handle; 0 while it has none (HandleKind kNone,
  // or before qbCreate registered it, or after Free unregistered it).
  uint32_t HandleId() const { return handle_id_; }
  // The kind of handle that names this object; kNone (never handed out) in
  // the base.
  virtual TqbHandleKind HandleKind() const { return TqbHandleKind::kNone; }

  // Answers |code| (the engine object records it as its native error).
  virtual TqbResult NativeError(TqbResult code);
  // Property query: |prop| is the BDE form (object kind in the high 16 bits,
  // number in the low 16). The value goes to |value| (at most |max_length|
  // bytes), its length to |length|. The base answers 0x3001.
  virtual TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length);
  // Property set; the base answers 0.
  virtual TqbResult SetProp(uint32_t prop, uint32_t value);
  // Property check; the base answers 0.
  virtual TqbResult ValidateProp(uint32_t prop, uint32_t value);

  // Last error := 0x3001; no box. Answers 0x3001.
  TqbResult NotSupportedSilent(std::string_view word);
  // Last error := 0x3001, then the box (text 753) unless |word| is empty.
  // Answers 0x3001.
  TqbResult NotSupported(std::string_view word);
  // The box (text 755) unless |word| is empty; the last error is left as it
  // was. Answers 0x3001.
  TqbResult NotSupportedNoSet(std::string_view word);
  // The same with a word of the client's table.
  TqbResult NotSupportedSilent(TqbCallWord word);
  TqbResult NotSupported(TqbCallWord word);
  TqbResult NotSupportedNoSet(TqbCallWord word);

 protected:
  // Stores |owner| and |collection|; lists nothing (qbCreate does).
  TBapiListItem(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection);
  ~TBapiListItem() override = default;

  // The construction work that needs the class's overrides (run by qbCreate).
  virtual void Init() {}
  // The destruction work that needs the class's overrides (run by Free);
  // never throws, also after an Init that did not finish.
  virtual void Teardown() noexcept {}

 private:
  template <class T, class... Args>
  friend T* qbCreate(Args&&... args);

  // Lists the object in its collection (a collection that does not take it
  // leaves the object unlisted, collection nil) and registers its handle.
  void Attach();
  // Unregister, Teardown, leave the collection, delete.
  void FreeInstance() noexcept final;
  // Notes a non-zero |code| as qbLastErrorCode (SetError's rare path).
  static void NoteResultCode(TqbResult code);

  TBapiListItem* owner_;
  TGraniteCollection* collection_;
  TqbResult last_error_ = kqbResSuccess;
  uint32_t handle_id_ = 0;
};

// Makes a T (a TBapiListItem) from |args| (the arguments of its constructor
// after the key) by the life protocol above and returns it, listed in its
// collection (which then owns it) and registered. Throws what Init or the
// registry throws; nothing of the object is left then.
template <class T, class... Args>
T* qbCreate(Args&&... args) {
  static_assert(std::is_base_of_v<TBapiListItem, T>, "qbCreate makes handle objects");
  T* object = new T(TqbCreateKey(), std::forward<Args>(args)...);
  TBapiListItem* item = object;
  try {
    item->Init();
    item->Attach();
  } catch (...) {
    item->FreeInstance();
    throw;
  }
  return object;
}

// The handle of type H that names |item|; nil for a nil item.
template <class H>
H qbHandleOf(const TBapiListItem* item) {
  return H{item == nullptr ? 0 : item->HandleId()};
}

// Runs |open|, which hands an object out through its argument (a T*&), and
// gives |owner| what it handed out, also when it answered a failure; when an
// exception passes, what it handed out so far is freed. Answers |open|'s
// result.
//   TGraniteOwned<TBaseTable> list;
//   qbOwnHandedOut([&](TBaseTable*& c) { return OpenDatabaseList(c); }, list);
template <class T, class Open>
TqbResult qbOwnHandedOut(Open&& open, TGraniteOwned<T>& owner) {
  T* handed_out = nullptr;
  TqbResult result;
  try {
    result = open(handed_out);
  } catch (...) {
    TGraniteObject::Free(handed_out);
    throw;
  }
  owner.reset(handed_out);
  return result;
}

// Shows the not-supported box: client text |text_id| (753 or 755) with
// |word| (at most 255 characters) in place of its %s, caption client text 752
// "Quillbase System Message", information kind, an OK button, modal for the
// application.
void qbShowNotSupportedBox(int32_t text_id, std::string_view word);

#endif  // QB_CLIENT_HANDLE_OBJECTS_H_
