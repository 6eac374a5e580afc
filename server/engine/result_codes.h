// The server engine's result codes and the conversion of exceptions into
// them.
//
// Every server engine operation returns a TqbResult (foundation/result_codes.h).
// Failures found by checks are returned directly; failures raised deeper down
// (file I/O, damaged blocks, key trees, out of memory) are caught at the
// operation's boundary and turned into a code by qbExceptionToResult. The
// server never formats a code's text.
//
// qbExceptionToResult keys on the exception's (string table, message
// number), writes one server-log line "Exception Cvt: <message>" for every
// exception before it chooses the code, and never raises.
#ifndef QB_SERVER_ENGINE_RESULT_CODES_H_
#define QB_SERVER_ENGINE_RESULT_CODES_H_

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result_codes.h"

// Every code above but 0, ascending (85 codes): the codes that the server
// returns, each of which has a text.
std::span<const TqbResult> qbServerResultCodes();

// The code of the exception |error| (the exception is neither freed nor
// re-raised):
//   1. writes "Exception Cvt: <message>" to the server log (any exception;
//      an object that is no std::exception logs an empty message);
//   2. an EqbException (or descendant): qbMessageToResult
//      (foundation/result_codes.h) of its table and message number; but a
//      failed write, flush or end-of-file change (QB_SERVER_STRINGS 8, 11,
//      12) whose operating-system error is a full disk (112) gives 15373,
//      so that the user is told why in words;
//   3. std::bad_alloc: 9473;
//   4. anything else (also a null |error|): 15521.
// Never raises.
TqbResult qbExceptionToResult(const std::exception_ptr& error) noexcept;
// The same for an exception caught as std::exception.
TqbResult qbExceptionToResult(const std::exception& error) noexcept;

#endif  // QB_SERVER_ENGINE_RESULT_CODES_H_
