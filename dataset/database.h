// A database of the dataset layer: one open database of the engine (a folder
// of tables), made and owned by its session.
//
// A database opens with DbiOpenDatabase (the name as given, read-write,
// shared) followed by DatabaseIsSQLBased, and closes with DbiCloseDatabase
// after every table still open over it has closed. Tables register while they
// are open.
#ifndef QB_DATASET_DATABASE_H_
#define QB_DATASET_DATABASE_H_

#include <string>
#include <vector>

#include "dataset/entry_points.h"

class TSession;
class TTable;

class TDatabase {
 public:
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  const std::string& DatabaseName() const { return name_; }
  bool Connected() const { return connected_; }
  hDBIDb Handle() const { return handle_; }
  bool IsSQLBased() const { return sql_based_; }
  TSession& Session() const { return session_; }
  // The number of tables open over this database.
  size_t TableCount() const { return tables_.size(); }

 private:
  friend class TSession;
  friend class TTable;

  TDatabase(TSession& session, std::string name);

  // DbiOpenDatabase, then DatabaseIsSQLBased; throws a failure (the
  // database stays closed).
  void Open();
  // Closes every open table (each also when another failed), then
  // DbiCloseDatabase; closed afterwards in every case; throws the first
  // failure. Nothing when closed.
  void Close();

  void AddTable(TTable* table);
  void RemoveTable(TTable* table);

  TSession& session_;
  std::string name_;
  bool connected_ = false;
  bool sql_based_ = false;
  hDBIDb handle_{};
  std::vector<TTable*> tables_;
};

#endif  // QB_DATASET_DATABASE_H_
