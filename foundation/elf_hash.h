// The engine's hash: the ELF hash of the System V ABI.
//
// The server keeps the hash of every folder path with the folder, stores the
// hash of each user's password instead of the password, and guards bookmarks
// with the hash of their bytes; the hash of a password also seeds the
// scrambling of a secure connection. The value is therefore part of stored
// files and of the wire and must never change:
//   h := 0; for each byte b (unsigned): h := (h << 4) + b;
//   g := h & 0xF0000000; if g != 0 then h := h ^ (g >> 24); h := h & ~g.
// The result never has its top four bits set.
#ifndef QB_FOUNDATION_ELF_HASH_H_
#define QB_FOUNDATION_ELF_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The hash of the |count| bytes at |bytes|; 0 for count 0 (|bytes| may then
// be null).
uint32_t qbHashBytes(const void* bytes, size_t count);

// The hash of the characters of short string |s| (its length is not hashed).
uint32_t qbHashShortStr(std::string_view s);

#endif  // QB_FOUNDATION_ELF_HASH_H_
