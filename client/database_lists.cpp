// Database list cursors over configuration records and the settings store.
#include "client/database_lists.h"

#include <algorithm>
#include <cstring>

#include "client/bde_support.h"
#include "client/client_strings.h"
#include "client/config_records.h"

namespace {

// The position in a configuration path where a database's name starts (its
// twelfth character).
constexpr size_t kNameStart = 11;

// The name of the database that the configuration path |path| describes: from
// its twelfth character up to the next '\'; empty for a shorter path.
std::string_view NameInPath(std::string_view path) {
  // Eleven characters followed by "SALES\X" give "SALES"; without a further '\' the rest of the
  // path is the name. The length test comes first because substr throws when it starts past the
  // end.
  if (path.size() <= kNameStart) return {};
  const std::string_view rest = path.substr(kNameStart);
  return rest.substr(0, rest.find('\\'));
}

}  // namespace

bool qbFillDbDesc(DBDesc& desc, std::string_view name, std::string_view text,
                  std::string_view folder, std::string_view type) {
  desc = DBDesc{};
  // Both limits are tested before the first text is written, so a refused row is still all zero. A
  // name of exactly 31 characters passes.
  if (name.size() > DBIMAXNAMELEN || folder.size() > DBIMAXPATHLEN) return false;
  qbPutText(desc.szName, name);
  qbPutText(desc.szText, text);
  qbPutText(desc.szPhyName, folder);
  qbPutText(desc.szDbType, type);
  return true;
}

// ---- TBaseDBListTable -------------------------------------------------------

TBaseDBListTable::TBaseDBListTable(TqbCreateKey key, TBapiListItem* session, const char* type_name,
                                   const char* table_name, const TGraniteCollection* cfg_records,
                                   TGraniteCollection* collection)
    : TBaseTable(key, session, collection, table_name, dbiREADONLY, dbiOPENEXCL),
      cfg_records_(cfg_records) {
  if (type_name != nullptr) type_name_.assign(type_name, strnlen(type_name, DBIMAXNAMELEN));
}

uint32_t TBaseDBListTable::GetRecordSize() const {
  return sizeof(DBDesc);
}

TqbResult TBaseDBListTable::CloseHook() {
  // Close is virtual, so on a TRegDBListTable this also lets its store accessor go.
  return Close();
}

TqbResult TBaseDBListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  SetError(kqbResEndOfTable);
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(DBDesc));
  // The row is built apart from the caller's buffer, which therefore holds either a whole row or
  // only zeros.
  DBDesc desc{};
  const TqbResult result = NextConfiguredDatabase(desc);
  if (result == kqbResSuccess) std::memcpy(record, &desc, sizeof desc);
  return Done(result);
}

TqbResult TBaseDBListTable::NextConfiguredDatabase(DBDesc& desc) {
  if (cfg_records_ == nullptr) return kqbResEndOfTable;
  const std::string info = qbClientText(kqbTxtInfo);
  const std::string path_field = qbClientText(kqbTxtPath);
  while (cfg_position_ < static_cast<uint32_t>(cfg_records_->Count())) {
    const auto* cfg = dynamic_cast<const TBaseCfgrecord*>(
        cfg_records_->ItemAt(static_cast<int32_t>(cfg_position_)));
    // Moved on before the tests, so a record that is skipped is not met again and the loop comes
    // to an end.
    ++cfg_position_;
    if (cfg == nullptr || cfg->Path().find(info) == std::string::npos) continue;
    // A record without the path field still gives a row, with an empty folder.
    const std::string folder = cfg->TextValue(path_field).value_or("");
    if (qbFillDbDesc(desc, NameInPath(cfg->Path()), "", folder, type_name_)) return kqbResSuccess;
  }
  return kqbResEndOfTable;
}

// ---- TRegDBListTable --------------------------------------------------------

namespace {

// The settings key that holds the aliases: the client key and "Aliases".
std::string AliasesKeyPath() {
  return qbClientText(kqbTxtClientKey) + "\\" + qbClientText(kqbTxtAliases);
}

}  // namespace

TqbResult TRegDBListTable::Open() {
  SetListPosition(0);
  RestartConfigured();
  alias_names_.clear();
  settings_.emplace();
  // The names are a copy taken now; GetNextRecord opens each alias's key itself later, which is
  // why a key may be gone by then.
  if (settings_->Open(AliasesKeyPath(), false)) alias_names_ = settings_->SubkeyNames();
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

TqbResult TRegDBListTable::Close() {
  if (PositionState() != kqbPosClosed) settings_.reset();
  return TBaseDBListTable::Close();
}

TqbResult TRegDBListTable::GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  SetError(kqbResEndOfTable);
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(DBDesc));
  const std::string aliases = AliasesKeyPath();
  // The names outlive Close, so the accessor is what tells whether the cursor is open. Without it,
  // or past the last alias, the call falls through to the configuration records.
  while (settings_.has_value() && ListPosition() < alias_names_.size()) {
    const std::string& alias = alias_names_[ListPosition()];
    SetListPosition(ListPosition() + 1);
    platform::SettingsKey key;
    if (!key.Open(aliases + "\\" + alias, false)) continue;
    const std::string text = key.ReadString(qbClientText(kqbTxtDescription)).value_or("");
    std::string folder = key.ReadString(qbClientText(kqbTxtPhysicalName)).value_or("");
    // The separator is added before the length is tested: a folder of 260 characters without one
    // grows to 261, and its alias is skipped.
    if (!folder.empty()) folder = qbAddBackslash(folder);
    DBDesc desc{};
    if (!qbFillDbDesc(desc, alias, text, folder, TypeName())) continue;
    std::memcpy(record, &desc, sizeof desc);
    return Done(kqbResSuccess);
  }
  // The base goes on from its own position in the configuration records, so repeated calls
  // continue there once the aliases are used up.
  return TBaseDBListTable::GetNextRecord(lock, record, props);
}
