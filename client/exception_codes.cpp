// The client's exception conversion.
#include "client/exception_codes.h"

#include <new>

#include "client/client_strings.h"
#include "foundation/exceptions.h"
#include "foundation/result_codes.h"
#include "platform/file_names.h"

namespace {

// Sorts a captured exception by type and, for an engine exception, looks at its string table
// before its message number, so the same number in two tables can give different codes.
constexpr const char* kClientTable = "QB_CLIENT_STRINGS";

TqbResult EngineExceptionToResult(const EqbException& error) {
  const std::string& table = error.Table().name();
  if (!platform::EqualsNoCase(table, kClientTable)) {
    return qbMessageToResult(table, error.MessageNumber());
  }
  switch (error.MessageNumber()) {
    case kqbTxtInvalidParameter:
      return kqbResInvalidParameter;
    case kqbTxtQuillbaseOnly:
      return kqbResNotApplicable;
    default:
      return kqbResSrUnknownCode;
  }
}

}  // namespace

TqbResult qbClientExceptionToResult(const std::exception_ptr& error) noexcept {
  if (!error) return kqbResSrUnexpectedException;
  try {
    // An exception_ptr does not show its type, so it is thrown again for the handlers to sort. The
    // catch-all stops foreign types at this noexcept function, where an escape would terminate the
    // process.
    std::rethrow_exception(error);
  } catch (const EqbException& e) {
    return EngineExceptionToResult(e);
  } catch (const std::bad_alloc&) {
    return kqbResNoMemory;
  } catch (...) {
    return kqbResSrUnexpectedException;
  }
}
