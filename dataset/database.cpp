// A database of the dataset layer.
#include "dataset/database.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "dataset/session.h"
#include "dataset/table.h"

// Keeps one engine handle between Open and Close, plus plain pointers to the tables registered
// through AddTable; Close empties that list before it gives the handle back.
TDatabase::TDatabase(TSession& session, std::string name)
    : session_(session), name_(std::move(name)) {}

void TDatabase::Open() {
  if (connected_) return;
  const TqbEntryPoints& calls = session_.Calls();
  hDBIDb handle{};
  session_.Check(calls.DbiOpenDatabase(name_.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                       nullptr, 0, nullptr, nullptr, &handle));
  handle_ = handle;
  connected_ = true;
  sql_based_ = calls.DatabaseIsSQLBased(handle_) != 0;
}

void TDatabase::Close() {
  if (!connected_) return;
  std::exception_ptr first;
  // Each table leaves the list as it closes.
  while (!tables_.empty()) {
    // Taken afresh from the back each pass, since a removal during the table's Close would
    // invalidate an iterator.
    TTable* table = tables_.back();
    try {
      table->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    RemoveTable(table);  // also when its close failed before it left
  }
  hDBIDb handle = handle_;
  // The result is only kept here, so that the state is reset before anything throws; a table's
  // earlier failure wins over it.
  const DBIResult result = session_.Calls().DbiCloseDatabase(&handle);
  connected_ = false;
  handle_ = hDBIDb{};
  if (first) std::rethrow_exception(first);
  session_.Check(result);
}

void TDatabase::AddTable(TTable* table) {
  tables_.push_back(table);
}

void TDatabase::RemoveTable(TTable* table) {
  // A pointer not in the list changes nothing, so Close may remove a table twice.
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}
