// Database list cursors: cursors whose records are DBDesc rows, one per
// database that a session knows.
//
// TBaseDBListTable turns the session's configuration records
// (config_records.h) that describe a database (path holding "INFO") into
// rows, in the order the session keeps them; descendants list their own
// databases first (a list position of their own) and then answer as it does.
// TRegDBListTable lists the aliases kept in the settings store under the
// client key's "Aliases" subkey: each alias is a subkey, its text the value
// "Description", its folder the value "PhysicalName".
//
// What a row promises:
//   - it is a whole DBDesc (357 bytes, which list cursors report as their
//     record size), cleared before it is filled, every text NUL-terminated
//     within its field;
//   - a database whose name would exceed 31 characters, or whose folder would
//     exceed 260, is skipped, never cut or written past its field (a cut name
//     or folder would name another database); a description and the type name
//     are cut to 31 characters;
//   - a folder from the settings store ends in a separator ('/' is appended
//     unless it ends in '/' or '\'); an empty one stays empty;
//   - an alias whose key cannot be opened (it went away since the list was
//     opened) is skipped, and the list goes on.
// GetNextRecord answers 0 with a row, 0x2202 when no database is left, 0x2702
// for a nil record buffer; its result is the cursor's last error.
//
// List cursors belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_DATABASE_LISTS_H_
#define QB_CLIENT_DATABASE_LISTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base_cursor.h"
#include "client/bde_types.h"
#include "client/collections.h"
#include "platform/settings_store.h"

// Fills |desc| (cleared first) with a database's row. False, and |desc| left
// cleared, when |name| exceeds 31 characters or |folder| 260; |text| and
// |type| are cut to 31.
bool qbFillDbDesc(DBDesc& desc, std::string_view name, std::string_view text,
                  std::string_view folder, std::string_view type);

class TBaseDBListTable : public TBaseTable {
 public:
  // A closed list of |session|, to be listed in |collection| (the session's
  // list cursors), named |table_name|, read-only and exclusive, whose rows
  // carry |type_name| (at most 31 characters kept) as szDbType and come from
  // |cfg_records| (the session's configuration records, not owned; nil: none).
  TBaseDBListTable(TqbCreateKey key, TBapiListItem* session, const char* type_name,
                   const char* table_name, const TGraniteCollection* cfg_records,
                   TGraniteCollection* collection);

  const std::string& TypeName() const { return type_name_; }

  // sizeof(DBDesc): 357.
  uint32_t GetRecordSize() const override;
  // Close.
  TqbResult CloseHook() override;
  // The next configuration record that describes a database, as a row into
  // |record| (357 bytes). |lock| and |props| are not looked at.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 protected:
  // The index of the next entry of a descendant's own list.
  uint32_t ListPosition() const { return list_position_; }
  void SetListPosition(uint32_t position) { list_position_ = position; }
  // The configuration records are listed again from the first.
  void RestartConfigured() { cfg_position_ = 0; }

 private:
  // Moves past configuration records until one describes a database whose
  // row fits: 0 and the row in |desc|; none left: 0x2202.
  TqbResult NextConfiguredDatabase(DBDesc& desc);

  uint32_t list_position_ = 0;
  std::string type_name_;
  const TGraniteCollection* cfg_records_;
  uint32_t cfg_position_ = 0;
};

class TRegDBListTable : public TBaseDBListTable {
 public:
  using TBaseDBListTable::TBaseDBListTable;

  // The aliases read by the last Open, in the store's order.
  const std::vector<std::string>& AliasNames() const { return alias_names_; }

  // Both positions := 0; the alias names := the subkeys of the client key's
  // "Aliases" (opened without creating it; a missing key: none); state 0: 0.
  TqbResult Open() override;
  // Unless already closed: state 5 and the store accessor let go. 0.
  TqbResult Close() override;
  // While the cursor is open and aliases are left: the next alias whose key
  // opens and whose row fits (szName the alias, szText its "Description",
  // szPhyName its "PhysicalName" ending in a separator, szDbType the type
  // name). Then the configuration records' databases, as the base.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  std::vector<std::string> alias_names_;
  // The store accessor, present while the cursor is open.
  std::optional<platform::SettingsKey> settings_;
};

#endif  // QB_CLIENT_DATABASE_LISTS_H_
