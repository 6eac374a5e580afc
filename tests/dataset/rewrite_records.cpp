/*
 * Writes each text and memo field back to itself: the read runs with transliteration on and the
 * write with it off, so the transliterated text is stored unchanged. Each record is posted before
 * the walk moves to the next.
 */
#include "tests/dataset/rewrite_records.h"

#include <string>

#include "dataset/fields.h"

namespace qbtest {

void RewriteEveryRecord(TTable& table) {
  table.First();
  while (!table.Eof()) {
    table.Edit();
    for (int i = 0; i < table.FieldCount(); ++i) {
      std::string value;
      if (auto* text = dynamic_cast<TStringField*>(&table.Fields(i))) {
        text->SetTransliterate(true);
        const bool has_value = text->GetText(value);
        text->SetTransliterate(false);
        if (has_value) text->SetAsString(value);
      } else if (auto* memo = dynamic_cast<TMemoField*>(&table.Fields(i))) {
        memo->SetTransliterate(true);
        const bool has_value = memo->GetText(value);
        memo->SetTransliterate(false);
        if (has_value) memo->SetAsString(value);
      }
    }
    table.Post();
    table.Next();
  }
}

}  // namespace qbtest
