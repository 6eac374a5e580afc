// Handle objects: life protocol, result codes, not-supported answers.
#include "client/handle_objects.h"

#include <string>

#include "client/base_cursor.h"
#include "client/base_database.h"
#include "client/base_session.h"
#include "client/bde_support.h"
#include "foundation/format.h"
#include "foundation/low_level.h"
#include "platform/ui_port.h"

// Takes handle objects from listing to deletion and gives the default answers that derived classes
// may override. qbCreate runs Init and then Attach, which lists the object and registers its id;
// FreeInstance undoes both, with Teardown in between. The not-supported answers return one code
// and differ in whether they store it and show a box; their TqbCallWord forms look up the text and
// pass it on.
TBapiListItem::TBapiListItem(TqbCreateKey, TBapiListItem* owner, TGraniteCollection* collection)
    : owner_(owner), collection_(collection) {}

void TBapiListItem::NoteResultCode(TqbResult code) { qbNoteResultCode(code); }

int32_t TBapiListItem::IndexInOwner() const {
  // A result of 0 can mean the first place in the collection or no collection at all.
  return collection_ == nullptr ? 0 : collection_->IndexOf(this);
}

TqbResult TBapiListItem::NativeError(TqbResult code) {
  return code;
}

TqbResult TBapiListItem::GetProp(uint32_t, void*, uint16_t, uint16_t&) {
  return kqbResNotSupported;
}

TqbResult TBapiListItem::SetProp(uint32_t, uint32_t) {
  return kqbResSuccess;
}

TqbResult TBapiListItem::ValidateProp(uint32_t, uint32_t) {
  return kqbResSuccess;
}

TqbResult TBapiListItem::NotSupportedSilent(std::string_view) {
  SetError(kqbResNotSupported);
  return kqbResNotSupported;
}

TqbResult TBapiListItem::NotSupported(std::string_view word) {
  SetError(kqbResNotSupported);
  // The box may free this object: nothing of it is used from here on.
  if (!word.empty()) qbShowNotSupportedBox(kqbTxtNotSupportedBox, word);
  return kqbResNotSupported;
}

TqbResult TBapiListItem::NotSupportedNoSet(std::string_view word) {
  if (!word.empty()) qbShowNotSupportedBox(kqbTxtNotSupportedNoSetBox, word);
  return kqbResNotSupported;
}

TqbResult TBapiListItem::NotSupportedSilent(TqbCallWord word) {
  return NotSupportedSilent(qbCallWordText(word));
}

TqbResult TBapiListItem::NotSupported(TqbCallWord word) {
  return NotSupported(qbCallWordText(word));
}

TqbResult TBapiListItem::NotSupportedNoSet(TqbCallWord word) {
  return NotSupportedNoSet(qbCallWordText(word));
}

namespace {

// Each kind's class (see TqbHandleClassOf): |object| as that class, nil when
// it is not one (or the kind has no one class).
struct TqbKindClass {
  TqbHandleKind kind;
  void* (*as_class)(TBapiListItem* object);
};

constexpr TqbKindClass kKindClasses[] = {
    {TqbHandleKind::kSession,
     [](TBapiListItem* o) -> void* { return dynamic_cast<TBaseSession*>(o); }},
    {TqbHandleKind::kDatabase,
     [](TBapiListItem* o) -> void* { return dynamic_cast<TBaseDatabase*>(o); }},
    {TqbHandleKind::kCursor,
     [](TBapiListItem* o) -> void* { return dynamic_cast<TBaseTable*>(o); }},
};

// The cast result travels as void*, so it must be cast back to exactly the class in the row, as a
// base part may lie at another address. A kind without a row, such as kEngine, gives nil.
void* AsClassOfKind(TqbHandleKind kind, TBapiListItem* object) {
  for (const TqbKindClass& row : kKindClasses) {
    if (row.kind == kind) return row.as_class(object);
  }
  return nullptr;
}

}  // namespace

void TBapiListItem::Attach() {
  if (collection_ != nullptr) {
    collection_->Insert(this);
    // The index tells whether the collection took the object. Clearing the pointer otherwise keeps
    // FreeInstance from removing an object that was never listed.
    if (collection_->IndexOf(this) < 0) collection_ = nullptr;
  }
  const TqbHandleKind kind = HandleKind();
  if (kind != TqbHandleKind::kNone) {
    // If Add throws, handle_id_ is still 0, so the FreeInstance call in qbCreate skips the
    // registry but still takes the object out of its collection.
    handle_id_ = qbHandleRegistry().Add(kind, this, AsClassOfKind(kind, this));
  }
}

void TBapiListItem::FreeInstance() noexcept {
  // The handle goes first, so a look-up made while Teardown runs no longer finds this object.
  if (handle_id_ != 0) {
    qbHandleRegistry().Remove(handle_id_);
    handle_id_ = 0;
  }
  Teardown();
  if (collection_ != nullptr) {
    collection_->Remove(this);
    collection_ = nullptr;
  }
  delete this;
}

void qbShowNotSupportedBox(int32_t text_id, std::string_view word) {
  platform::MessageBoxRequest box;
  box.text = Format(qbClientText(text_id), {word.substr(0, kqbShortStrMax)});
  box.caption = qbClientText(kqbTxtSystemMessage).substr(0, kqbShortStrMax);
  box.kind = platform::MessageKind::kInformation;
  box.buttons = platform::MessageButtons::kOk;
  box.task_modal = true;
  platform::Ui().ShowMessageBox(box);
}
