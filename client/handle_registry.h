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
//
// Every entry point resolves a handle, so a look-up is kept cheap: an entry
// also holds the object as the class of its kind (a cursor as TBaseTable,
// and so on; nil when the object is not of that class), worked out once when
// it joins, so that a look-up of a kind's own class needs no dynamic_cast;
// and the registry remembers the entry it found last (forgotten when that
// id leaves; ids never come back).
#ifndef QB_CLIENT_HANDLE_REGISTRY_H_
#define QB_CLIENT_HANDLE_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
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
  // kAnyObject) under a new id and returns the id. |of_class| is the object
  // as the class of |kind| (kqbHandleClassOf), nil when it is not one; what
  // FindOfClass answers. Throws std::overflow_error once the ids have run
  // out, std::invalid_argument for a bad kind or nil.
  uint32_t Add(TqbHandleKind kind, TGraniteObject* object, void* of_class = nullptr);
  // Forgets |id|; nothing for an id that is not registered.
  void Remove(uint32_t id) noexcept;
  // The live object of |id| when its kind is |kind| (kAnyObject: engine,
  // session, database or cursor); nil otherwise.
  TGraniteObject* Find(uint32_t id, TqbHandleKind kind) const;
  // The live object of |id| as the class of |kind| (a real kind): what Add
  // was given as |of_class|; nil when |id| names nothing live, another kind,
  // or an object that is not of the class.
  // Every entry point looks its handle up, mostly the one it looked up
  // last: that look-up is answered here, without a call.
  void* FindOfClass(uint32_t id, TqbHandleKind kind) const {
    const Entry* entry = id != 0 && id == last_id_ ? last_entry_ : EntryOf(id);
    return entry != nullptr && entry->kind == kind ? entry->of_class : nullptr;
  }
  // The kind of the live object of |id|; kNone when there is none.
  TqbHandleKind KindOf(uint32_t id) const;
  // The number of live handles.
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    TqbHandleKind kind;
    TGraniteObject* object;
    void* of_class;
  };
  // The entry of |id|, or nil; remembers it.
  const Entry* EntryOf(uint32_t id) const;

  std::unordered_map<uint32_t, Entry> entries_;
  // The entry found last and its id (0: none). Nodes of the map stay where
  // they are until erased, and Remove forgets the entry it erases.
  mutable uint32_t last_id_ = 0;
  mutable const Entry* last_entry_ = nullptr;
};

// The process's registry (made on first use, lives until exit).
inline TqbHandleRegistry& qbHandleRegistry() {
  static TqbHandleRegistry* registry = new TqbHandleRegistry();
  return *registry;
}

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

class TBaseSession;
class TBaseDatabase;
class TBaseTable;

// The class of the objects of each kind that a handle type names (void: no
// one class); the registry holds each object also as that class.
template <class H>
struct TqbHandleClassOf {
  using type = void;
};
template <>
struct TqbHandleClassOf<hDBISes> {
  using type = TBaseSession;
};
template <>
struct TqbHandleClassOf<hDBIDb> {
  using type = TBaseDatabase;
};
template <>
struct TqbHandleClassOf<hDBIXact> {
  using type = TBaseDatabase;
};
template <>
struct TqbHandleClassOf<hDBICur> {
  using type = TBaseTable;
};

// The live object that |handle| names, as a T; nil when the handle is nil,
// names nothing live, names another kind, or names an object that is no T.
//   TBaseTable* cursor = qbLookUp<TBaseTable>(hCursor);
template <class T, class H>
T* qbLookUp(H handle) {
  static_assert(kqbHandleKindOf<H> != TqbHandleKind::kNone, "not a handle that names objects");
  if constexpr (std::is_same_v<T, typename TqbHandleClassOf<H>::type>) {
    return static_cast<T*>(qbHandleRegistry().FindOfClass(handle.id, kqbHandleKindOf<H>));
  } else {
    return dynamic_cast<T*>(qbHandleRegistry().Find(handle.id, kqbHandleKindOf<H>));
  }
}

#endif  // QB_CLIENT_HANDLE_REGISTRY_H_
