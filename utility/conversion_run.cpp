// The conversion of one table.
#include "utility/conversion_run.h"

#include <algorithm>
#include <new>
#include <string>

#include "client/client_strings.h"
#include "dataset/db_error.h"
#include "dataset/fields.h"
#include "utility/safety_copy.h"

namespace {

// Reads |field| with transliteration and writes the value back without;
// nothing is written for a value that reads as null.
template <class F>
void Rewrite(F& field) {
  std::string value;
  field.SetTransliterate(true);
  const bool has_value = field.GetText(value);
  field.SetTransliterate(false);
  if (has_value) field.SetAsString(value);
}

void RewriteRecord(TTable& table) {
  for (int i = 0; i < table.FieldCount(); ++i) {
    TField& field = table.Fields(i);
    if (auto* text = dynamic_cast<TStringField*>(&field)) {
      Rewrite(*text);
    } else if (auto* memo = dynamic_cast<TMemoField*>(&field)) {
      Rewrite(*memo);
    }
  }
}

void Pump(const TqbConversionCallbacks& callbacks) {
  if (callbacks.process_messages) callbacks.process_messages();
}

}  // namespace

int qbMeterShare(uint64_t done, uint64_t count) {
  if (count == 0) return 0;
  if (done >= count) return 100;
  if (done <= UINT64_MAX / 100) return static_cast<int>(done * 100 / count);
  // done < count: the share is below 100; a long double holds both exactly.
  const long double share = static_cast<long double>(done) * 100 / static_cast<long double>(count);
  return std::min(static_cast<int>(share), 99);
}

void qbConvertTable(TTable& table, const TqbTablePath& path,
                    const TqbConversionCallbacks& callbacks, TqbSafetyCopyFiles& copy_files) {
  table.Close();
  table.SetDatabaseName(path.folder);
  table.SetTableName(path.file);
  TqbSafetyCopy copy(path.folder, path.file, copy_files);
  copy.PutBack();
  copy.ListFiles();
  try {
    table.Open();
    copy.Make();
    const uint64_t count = table.RecordCount();
    table.First();
    uint64_t done = 0;
    while (!table.Eof()) {
      ++done;
      Pump(callbacks);
      table.Edit();
      RewriteRecord(table);
      table.Post();
      if (count > 0 && callbacks.progress) callbacks.progress(qbMeterShare(done, count));
      Pump(callbacks);
      table.Next();
    }
    table.Close();
    copy.Discard();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      table.Close();
    } catch (...) {  // the first failure is the one reported
    }
    if (copy.Made()) {
      try {
        copy.PutBack();
      } catch (...) {
        throw EqbSafetyCopyError(qbFailureText(failure) + "  " +
                                 qbFailureText(std::current_exception()));
      }
    }
    std::rethrow_exception(failure);
  }
}

std::string qbFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EDBEngineError& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return qbErrorText(kqbResNoMemory);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return qbErrorText(kqbResSrUnexpectedException);
  }
}
