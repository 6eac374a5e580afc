// The string-table compiler's core: one UTF-8 table source to "STR0" bytes.
//
// Source: lines "id<TAB>text"; a decimal id (unsigned 32-bit) and the text,
// verbatim up to the end of the line (a final CR is dropped). Empty lines and
// lines starting with '#' are skipped. Ids are unique within a table; every
// character of a text must exist in Windows-1252 (the engine's ANSI code
// page), since the engine can show no other. The result is the table in the
// format that TbwStringResource reads (foundation/string_resource.h): the
// directory ascending by id, the texts in UTF-16LE behind it.
#ifndef QB_RESOURCES_STR0_TABLE_H_
#define QB_RESOURCES_STR0_TABLE_H_

#include <string>
#include <string_view>
#include <vector>

namespace resources {

// Compiles |source| into |table|. On a fault returns false with
// |error| = "line N: reason" and |table| unspecified.
bool CompileStringTable(std::string_view source, std::vector<unsigned char>& table,
                        std::string& error);

}  // namespace resources

#endif  // QB_RESOURCES_STR0_TABLE_H_
