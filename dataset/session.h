// The session of the dataset layer: the engine's start and end, and the
// databases a program opens.
//
// A TSession opens the engine once, when its first table opens, with the
// calls that the class library's session makes (in this order): DbiInit (an
// engine that runs already, 0x2A07, is accepted), DbiGetObjFromName for the
// system object, DbiSetProp of the engine's client property, DbiGetCurrSession
// and DbiGetLdObj for the session's locale object. Databases opened through
// the session stay open (and are reused by name) until the session closes;
// closing the session closes every database and calls DbiExit.
//
// Failures are raised as EDBEngineError (db_error.h). The process has one
// default session, Session(), which lives until the process ends: a program
// closes it before it returns from main.
//
// Objects of this layer belong to one thread.
#ifndef QB_DATASET_SESSION_H_
#define QB_DATASET_SESSION_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/entry_points.h"

class TDatabase;

// The value the session gives the engine's client property after DbiInit.
inline constexpr uint32_t kqbDatasetClientValue = 1;

class TSession {
 public:
  // A closed session whose calls go through |calls| (not owned; it must
  // outlive the session and name every entry point).
  explicit TSession(const TqbEntryPoints& calls = qbClientEntryPoints());
  // Close(); a failure is dropped.
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  bool Active() const { return active_; }

  // Opens the engine as described above. Nothing when active. All or
  // nothing: a failure after DbiInit calls DbiExit (its answer dropped) and
  // throws the failure.
  void Open();

  // Closes every database (each also when another failed), then calls
  // DbiExit; the session is inactive afterwards in every case, and the first
  // failure is thrown. Nothing when inactive.
  void Close();

  // The open database named |name| (compared byte for byte), else a new one
  // opened by DbiOpenDatabase (read-write, shared; the name unchanged) and
  // asked DatabaseIsSQLBased. Opens the session first. A database that fails
  // to open is not kept.
  TDatabase& OpenDatabase(std::string_view name);

  // The open databases, oldest first.
  size_t DatabaseCount() const { return databases_.size(); }
  TDatabase& Databases(size_t i) const { return *databases_.at(i); }

  // The entry points the session was made with.
  const TqbEntryPoints& Calls() const { return calls_; }
  // qbCheck over Calls().
  void Check(DBIResult result) const;

  hDBISes Handle() const { return handle_; }
  // The session's locale object (nil: the engine has none).
  void* Locale() const { return locale_; }

 private:
  const TqbEntryPoints& calls_;
  bool active_ = false;
  hDBISes handle_{};
  void* locale_ = nullptr;
  std::vector<std::unique_ptr<TDatabase>> databases_;
};

// The process's default session, over the client's entry points (made on
// first use, never destroyed).
TSession& Session();

#endif  // QB_DATASET_SESSION_H_
