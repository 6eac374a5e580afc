// The data dictionary of a stream request.
#include "comms/request_dictionary.h"

#include "platform/memory_stream.h"

std::span<const uint8_t> qbReadRequestDictionary(TqbRequestReader& in, size_t offset,
                                                 TqbDataDictionary& dictionary) {
  if (in.Malformed()) return {};
  const std::span<const uint8_t> rest = in.Rest(offset);
  if (in.Malformed()) return {};
  platform::MemoryStream stream(rest);
  try {
    dictionary.ReadDictStream(stream);
  } catch (const platform::EReadError& error) {
    // Only a stream that ran out is the request's own fault of length; a
    // value of the wrong kind is the reader's refusal and goes on.
    if (error.Fault() != platform::ReadFault::kStreamEnded) throw;
    in.MarkMalformed();
    return {};
  }
  const size_t used = stream.Position();
  in.SetPosition(offset + used);
  return rest.first(used);
}
