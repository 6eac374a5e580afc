// The data dictionary carried by a stream request.
//
// Two requests carry a table's data dictionary in its stream form
// (foundation/data_dictionary.h) behind their fixed fields: the build of a
// table (0x0514) and its restructure (0x0302, which has a field map behind
// the dictionary). The dictionary reads itself from the request's bytes, so
// its own reader checks every value; this module tells where it ended and
// keeps the request's answer to a form that does not read:
//   - a form that ends early (the stream runs out before the dictionary
//     does) marks the request malformed: the frame answers 9986;
//   - a form that its reader refuses raises what the reader raised, and the
//     command handler's frame answers the converted code of it.
// In both cases the request is answered and leaves the queue.
#ifndef QB_COMMS_REQUEST_DICTIONARY_H_
#define QB_COMMS_REQUEST_DICTIONARY_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/request_reader.h"
#include "foundation/data_dictionary.h"

// Reads the dictionary whose stream form begins at |offset| of |in|'s data
// into |dictionary| (emptied first) and returns the bytes of the form; the
// reader's position is left just behind it. Nothing is read, and the result
// is empty, when the request is already malformed; a form that ends early
// marks it malformed (empty result, empty dictionary). Raises what the
// dictionary's reader raises for a form it refuses (see above).
std::span<const uint8_t> qbReadRequestDictionary(TqbRequestReader& in, size_t offset,
                                                 TqbDataDictionary& dictionary);

#endif  // QB_COMMS_REQUEST_DICTIONARY_H_
