// Engine exceptions: the text is made once, at construction.
#include "foundation/exceptions.h"

#include "foundation/string_tables.h"

namespace {

constexpr size_t kMaxErrorText = 255;

std::string ErrorText(const TbwStringResource& table, int32_t code) {
  std::string text = table.StringById(code);
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

}  // namespace

EqbException::EqbException(const TbwStringResource& table, int32_t id,
                           std::span<const TqbFormatArg> args) {
  auto data = std::make_shared<Data>();
  data->table = &table;
  data->number = id;
  // The arguments are copied because the span may view an initializer list that is gone once the
  // throw expression ends.
  data->args.assign(args.begin(), args.end());
  // Format may throw here; the object is then never completed, and the caller sees the
  // EFormatError alone.
  data->message = Format(table.StringById(id), args);
  data_ = std::move(data);
}

EqbException::EqbException(const TbwStringResource& table, int32_t id) {
  auto data = std::make_shared<Data>();
  data->table = &table;
  data->number = id;
  // A '%' in the text stays as it is, and args remains empty.
  data->message = table.StringById(id);
  data_ = std::move(data);
}

EqbNetBIOSException EqbNetBIOSException::CreateForError(int32_t code) {
  return EqbNetBIOSException(qbGeneralStringTable(), 131,
                             {code, ErrorText(qbNetBIOSStringTable(), code)});
}

EqbWinsockException EqbWinsockException::CreateForError(int32_t code) {
  // The order matters: the code feeds %x and the text feeds %s. Code 10054 shows as $2746, and a
  // code without a text leaves the brackets empty.
  return EqbWinsockException(qbGeneralStringTable(), 135,
                             {code, ErrorText(qbWinsockStringTable(), code)});
}
