// The conversion of one table.
#include "utility/conversion_run.h"

#include <algorithm>
#include <string>

#include "dataset/fields.h"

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
                    const TqbConversionCallbacks& callbacks) {
  table.Close();
  table.SetDatabaseName(path.folder);
  table.SetTableName(path.file);
  try {
    table.Open();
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
  } catch (...) {
    try {
      table.Close();
    } catch (...) {  // the first failure is the one reported
    }
    throw;
  }
  table.Close();
}
