// Rebuild progress and the field map of a restructure.
//
// A reindex, pack or restructure runs as a worker on a thread of its own,
// while clients ask for its progress by rebuild id. The engine keeps one
// TqbSrRebuildStatus per running rebuild in its TqbSrRebuildStatusList; the
// id of the status (an engine id) is the rebuild id.
//
// Progress record: the values of TqbRebuildStatusRec; the bytes that carry
// it to a client are the rebuild requests' business
// (comms/rebuild_requests.h).
//
// Lifetime. A status lives from the start of its rebuild until the first
// query after the worker marked it finished (so a finished rebuild is
// reported exactly once), or until its client detaches. Workers and the
// engine reach a status only by id under the list's padlock, never by a
// pointer kept across calls: a status freed by a detaching client is simply
// not found by the worker's next update.
//
// The field map (TqbSrFieldMapList) says which field of the old table fills
// which field of the restructured one; it keeps copies of both
// dictionaries.
//
// Thread-safe: the list's padlock guards the list, each status's padlock its
// record; the field map's padlock guards its additions.
#ifndef QB_SERVER_ENGINE_REBUILD_STATUS_H_
#define QB_SERVER_ENGINE_REBUILD_STATUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/keyed_list.h"
#include "foundation/padlock.h"
#include "server/engine/result_codes.h"

using TqbRebuildID = uint32_t;

// The values of a progress record.
struct TqbRebuildStatusRec {
  uint32_t start_tick = 0;
  uint32_t update_tick = 0;
  int32_t total_records = 0;
  int32_t records_read = 0;
  int32_t records_written = 0;
  int32_t percent_done = 0;
  int32_t result = 0;
  bool finished = false;
};

class TqbSrRebuildStatus : public TqbSelfListItem {
 public:
  // A status of client |client_id| for |total_records| records, started now.
  TqbSrRebuildStatus(int32_t client_id, int32_t total_records);

  // Stores the counts and the result; last-update tick := now; percent done
  // := read x 100 div total while read < 2^24, else (read div 128) x 100 div
  // (total div 128); left as it was when the divisor is 0.
  void Update(int32_t records_read, int32_t records_written, int32_t result);
  // A copy of the progress record.
  void CopyStatus(TqbRebuildStatusRec& rec) const;
  void MarkFinished();
  int32_t ClientId() const { return client_id_; }

 private:
  mutable TqbPadLock lock_;
  TqbRebuildStatusRec rec_;
  int32_t client_id_;
};

class TqbSrRebuildStatusList : public TqbList {
 public:
  // A new status (start tick now, counts 0) of |client_id|; its id, the
  // rebuild id. Throws std::bad_alloc (nothing kept).
  TqbRebuildID Add(int32_t client_id, int32_t total_records);
  // TqbSrRebuildStatus::Update on the status |id|; False when it is gone
  // (its client detached): the worker then stops.
  bool Update(TqbRebuildID id, int32_t records_read, int32_t records_written, int32_t result);
  // False when there is no status |id|. Else |rec| := its record, True; a
  // record that shows finished is the last answer: the status is freed.
  bool GetStatus(TqbRebuildID id, TqbRebuildStatusRec& rec);
  // The status |id| is finished (nothing when absent).
  void MarkFinished(TqbRebuildID id);
  // Frees every status of |client_id|, last first.
  void RemoveForClient(int32_t client_id);
  // The client of status |id|; empty when there is no such status.
  std::optional<int32_t> ClientOf(TqbRebuildID id);

 private:
  // Index of status |id|, -1 when absent; for a holder of lock_.
  int32_t IndexOf(TqbRebuildID id) const;
  TqbSrRebuildStatus* StatusAt(int32_t index) const;

  TqbPadLock lock_;
};

// One side of a field map entry.
struct TqbSrFieldMapDesc {
  std::string name;  // at most 31 characters
  int32_t number = 0;
  int32_t offset = 0;
  int32_t length = 0;
  uint8_t type = 0;
};

class TqbSrFieldMapListItem : public TqbSelfListItem {
 public:
  TqbSrFieldMapListItem(TqbSrFieldMapDesc source, TqbSrFieldMapDesc target)
      : source_(std::move(source)), target_(std::move(target)) {}
  const TqbSrFieldMapDesc& Source() const { return source_; }
  const TqbSrFieldMapDesc& Target() const { return target_; }

 private:
  TqbSrFieldMapDesc source_;
  TqbSrFieldMapDesc target_;
};

class TqbSrFieldMapList : public TqbList {
 public:
  // A map from fields of |source| (the old table) to fields of |target| (the
  // new one); both are copied (98 for a null dictionary).
  TqbSrFieldMapList(const TqbDataDictionary* source, const TqbDataDictionary* target);

  // Each line "target=source" (before the first '='; a line without '=' or
  // with nothing after it names the same field on both sides) goes to Add;
  // every line is tried; kqbResInvalidFieldName (10038) when any failed, else 0.
  TqbResult AddFromStrings(const std::vector<std::string>& lines);
  // An entry for target field |target_name| filled from source field
  // |source_name| (empty: the target name); names found without ASCII case;
  // either missing: kqbResInvalidFieldName, nothing added. Else 0.
  TqbResult Add(std::string_view target_name, std::string_view source_name);
  // Copies of entry |i|'s descriptions; False for an index out of range.
  bool SourceField(int32_t i, TqbSrFieldMapDesc& desc) const;
  bool TargetField(int32_t i, TqbSrFieldMapDesc& desc) const;

 private:
  TqbSrFieldMapListItem* EntryAt(int32_t i) const;

  TqbPadLock lock_;
  TqbDataDictionary source_;
  TqbDataDictionary target_;
};

#endif  // QB_SERVER_ENGINE_REBUILD_STATUS_H_
