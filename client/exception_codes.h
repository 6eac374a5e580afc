// The client's conversion of an exception into a result code.
//
// No exception leaves an entry point (client/dbi.h): the one frame behind
// them catches whatever an operation raises and answers the code that
// qbClientExceptionToResult gives it. The conversion keys on the exception's
// (string table, message number), as the server's does
// (server/engine/result_codes.h), and adds the client's own table:
//   QB_CLIENT_STRINGS 717 "Invalid Parameter" (a BDE type that the descriptor
//     conversion does not know)                 -> 0x2702 "Invalid parameter."
//   QB_CLIENT_STRINGS 776 "Function only applicable to Quillbase data
//     components"                               -> 0x2A04 "Operation not applicable."
//   any other message of QB_CLIENT_STRINGS      -> 0x3CA0 (no mapping)
//   a message of QB_SERVER_STRINGS or QB_GENERAL_STRINGS (the communications
//     layer's included)                         -> the server's code for it
//   std::bad_alloc                              -> 0x2501
//   anything else                               -> 0x3CA1
// Unlike the server's conversion it writes no log line: the client keeps no
// log of its own, and the caller receives the code.
#ifndef QB_CLIENT_EXCEPTION_CODES_H_
#define QB_CLIENT_EXCEPTION_CODES_H_

#include <exception>

#include "foundation/result_codes.h"

// The code of |error| (see above); a null |error| gives 0x3CA1. The exception
// is neither freed nor raised again. Never raises.
TqbResult qbClientExceptionToResult(const std::exception_ptr& error) noexcept;

#endif  // QB_CLIENT_EXCEPTION_CODES_H_
