// The handle registry: which live object a handle names.
//
// A handle that the client gives a caller carries a 32-bit id (bde_types.h),
// never an address. The registry maps each id to the live object it was given
// for and to that object's kind. Ids come from the engine's id counter
// (qbNewId), which never hands out an id twice in a run, so an id stays bound
// to one object: once the object is gone, its handle finds nothing, even
// when a new object occupies the same memory. A look-up answers the object
// only when it is live and of the kind asked for; everything else (nil, a
// freed object, another kind) answers nil, and the caller answers the code
// for a bad handle of that kind.
//
// Handle objects join and leave the registry through their life protocol
// (handle_objects.h); other objects that callers hold by handle (filters)
// use Add and Remove themselves. Used from the client's one thread; no lock.
#ifndef QB_CLIENT_HANDLE_REGISTRY_H_
#define QB_CLIENT_HANDLE_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "client/bde_types.h"
#include "client/collections.h"

// The kinds of object a handle can name.
enum class TqbHandleKind : uint8_t {
  kNone,       // not handed out: never registered
  kEngine,     // the engine object (the system object of DbiGetObjFromName)
  kSession,
  kDatabase,
  kCursor,
  kFilter,
  kAnyObject,  // look-ups only: engine, session, database or cursor (hDBIObj)
};

class TqbHandleRegistry {
 public:
  TqbHandleRegistry() = default;
  TqbHandleRegistry(const TqbHandleRegistry&) = delete;
  TqbHandleRegistry& operator=(const TqbHandleRegistry&) = delete;

  // Registers |object| (not nil) with |kind| (a real kind, not kNone or
  // kAnyObject) under a new id and returns the id. Throws std::overflow_error
  // once the ids have run out, std::invalid_argument for a bad kind or nil.
  uint32_t Add(TqbHandleKind kind, TGraniteObject* object);
  // Forgets |id|; nothing for an id that is not registered.
  void Remove(uint32_t id) noexcept;
  // The live object of |id| when its kind is |kind| (kAnyObject: engine,
  // session, database or cursor); nil otherwise.
  TGraniteObject* Find(uint32_t id, TqbHandleKind kind) const;
  // The kind of the live object of |id|; kNone when there is none.
  TqbHandleKind KindOf(uint32_t id) const;
  // The number of live handles.
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    TqbHandleKind kind;
    TGraniteObject* object;
  };
  std::unordered_map<uint32_t, Entry> entries_;
};

// The process's registry.
TqbHandleRegistry& qbHandleRegistry();

// The kind of object that each handle type names.
template <class H>
inline constexpr TqbHandleKind kqbHandleKindOf = TqbHandleKind::kNone;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBIObj> = TqbHandleKind::kAnyObject;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBISes> = TqbHandleKind::kSession;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBIDb> = TqbHandleKind::kDatabase;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBIXact> = TqbHandleKind::kDatabase;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBICur> = TqbHandleKind::kCursor;
template <>
inline constexpr TqbHandleKind kqbHandleKindOf<hDBIFilter> = TqbHandleKind::kFilter;

// The live object that |handle| names, as a T; nil when the handle is nil,
// names nothing live, names another kind, or names an object that is no T.
//   TBaseTable* cursor = qbLookUp<TBaseTable>(hCursor);
template <class T, class H>
T* qbLookUp(H handle) {
  static_assert(kqbHandleKindOf<H> != TqbHandleKind::kNone, "not a handle that names objects");
  return dynamic_cast<T*>(qbHandleRegistry().Find(handle.id, kqbHandleKindOf<H>));
}

#endif  // QB_CLIENT_HANDLE_REGISTRY_H_
