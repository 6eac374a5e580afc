// Engine exceptions: the EqbException family.
//
// Inside the server, the table storage, the communications layer and the
// client, every failure is an exception of this family. An exception carries
// the string table and the number of its message and the arguments it was
// raised with; its text (what()) is the table's message for that number
// formatted with the arguments (Format, foundation/format.h). A result-code
// boundary keys its conversion on (table, number); the texts are ANSI bytes.
//
//   EqbException            foundation and data dictionary (QB_GENERAL_STRINGS)
//   +- EqbCommsException    connections, protocols, comms engines
//   |  +- EqbNetBIOSException  NetBIOS transport
//   |  +- EqbWinsockException  Winsock transports
//   +- EqbServerException   server engine and table storage (QB_SERVER_STRINGS)
//   +- EqbClientException   BDE-compatible client (QB_CLIENT_STRINGS)
//
// Raising goes through qbRaiseFormatted / qbRaiseById with the class and the
// table of the raising layer. A message number missing from its table gives
// an empty text (the number is kept). Arguments that do not match the text's
// specifiers raise EFormatError in place of the engine exception.
//
// Copies share their contents, so copying an exception never allocates.
#ifndef QB_FOUNDATION_EXCEPTIONS_H_
#define QB_FOUNDATION_EXCEPTIONS_H_

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/string_resource.h"

class EqbException : public std::exception {
 public:
  // CreateFormatted: the text of |id| in |table| formatted with |args|.
  // Throws EFormatError when the arguments do not fit the text.
  // |table| must outlive the exception (the engine's tables live for the
  // whole run).
  EqbException(const TbwStringResource& table, int32_t id,
               std::span<const TqbFormatArg> args);
  EqbException(const TbwStringResource& table, int32_t id,
               std::initializer_list<TqbFormatArg> args)
      : EqbException(table, id, std::span<const TqbFormatArg>(args.begin(), args.size())) {}
  // CreateById: the text of |id| in |table| as it stands, unformatted.
  EqbException(const TbwStringResource& table, int32_t id);

  // The message text (ANSI bytes).
  const char* what() const noexcept override { return data_->message.c_str(); }
  const std::string& Message() const noexcept { return data_->message; }
  // The id of the message in its table.
  int32_t MessageNumber() const noexcept { return data_->number; }
  // The table the message came from.
  const TbwStringResource& Table() const noexcept { return *data_->table; }
  // The arguments the message was formatted with (none for CreateById).
  std::span<const TqbFormatArg> Arguments() const noexcept { return data_->args; }

 private:
  struct Data {
    const TbwStringResource* table;
    int32_t number;
    std::vector<TqbFormatArg> args;
    std::string message;
  };
  std::shared_ptr<const Data> data_;
};

class EqbCommsException : public EqbException {
 public:
  using EqbException::EqbException;
};

class EqbNetBIOSException : public EqbCommsException {
 public:
  using EqbCommsException::EqbCommsException;
  // General message 131, "NetBIOS communications: Unexpected error $%x [%s]",
  // with |code| and its QB_NETBIOS_ERROR_STRINGS text (cut to 255
  // characters); MessageNumber 131.
  static EqbNetBIOSException CreateForError(int32_t code);
};

class EqbWinsockException : public EqbCommsException {
 public:
  using EqbCommsException::EqbCommsException;
  // General message 135, "Winsock communications: Unexpected Winsock error
  // $%x [%s]", with |code| and its QB_WINSOCK_ERROR_STRINGS text (cut to 255
  // characters); MessageNumber 135.
  static EqbWinsockException CreateForError(int32_t code);
};

class EqbServerException : public EqbException {
 public:
  using EqbException::EqbException;
};

class EqbClientException : public EqbException {
 public:
  using EqbException::EqbException;
};

// Raises E (an EqbException class) made with CreateFormatted.
//   qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 189, {name});
template <std::derived_from<EqbException> E>
[[noreturn]] void qbRaiseFormatted(const TbwStringResource& table, int32_t id,
                                   std::initializer_list<TqbFormatArg> args) {
  throw E(table, id, args);
}

// Raises E (an EqbException class) made with CreateById.
template <std::derived_from<EqbException> E>
[[noreturn]] void qbRaiseById(const TbwStringResource& table, int32_t id) {
  throw E(table, id);
}

#endif  // QB_FOUNDATION_EXCEPTIONS_H_
