// NetBIOS access: the entry point of the NetBIOS call interface, its probe
// and the helpers of the NetBIOS transport.
//
// The NetBIOS transport talks to a Netbios(block) entry point through
// network control blocks (NCBs), whose completions come back as
// qbwmNetBIOSDone on the transport's window. Linux offers no NetBIOS call
// interface, so this system has no entry point: qbNetbios answers 3 (command
// not recognised) for every block, NetBIOS is never present, and the
// transport (TqbNetBIOSProtocol) cannot be made: qbMakeNetBIOSProtocol raises
// EqbNetBIOSException 132 "NetBIOS communications: NetBIOS driver not
// found". The NCB commands (add and delete names, call, listen, send,
// receive, datagrams, cancel, hang-up, adapter reset and enumeration), their
// completion waiters and the transport built on them are therefore not part
// of this system: nothing could ever run them.
//
// The entry point is a seam: a test installs one (qbSetNetbiosEntry) to see
// the probe and the presence test work. NetBIOS counts as present only when
// an entry point exists and answers the probe (a missing entry point's 3 is
// not taken for an answer).
//
// Threads: the entry point is process-wide; install it before other threads
// use NetBIOS.
#ifndef QB_COMMS_NETBIOS_ACCESS_H_
#define QB_COMMS_NETBIOS_ACCESS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comms/base_protocol.h"
#include "platform/window_messages.h"

// The window message of a completed block (lParam the block).
inline constexpr uint32_t qbwmNetBIOSDone = 0x13F0;

// NCB commands (the asynchronous ones with qbNCBAsync added).
inline constexpr uint8_t qbNCBCALL = 0x10;
inline constexpr uint8_t qbNCBLISTEN = 0x11;
inline constexpr uint8_t qbNCBHANGUP = 0x12;
inline constexpr uint8_t qbNCBSEND = 0x14;
inline constexpr uint8_t qbNCBRECV = 0x15;
inline constexpr uint8_t qbNCBDGSEND = 0x20;
inline constexpr uint8_t qbNCBDGRECV = 0x21;
inline constexpr uint8_t qbNCBDGSENDBC = 0x22;
inline constexpr uint8_t qbNCBDGRECVBC = 0x23;
inline constexpr uint8_t qbNCBADDNAME = 0x30;
inline constexpr uint8_t qbNCBDELNAME = 0x31;
inline constexpr uint8_t qbNCBRESET = 0x32;
inline constexpr uint8_t qbNCBCANCEL = 0x35;
inline constexpr uint8_t qbNCBENUM = 0x37;
inline constexpr uint8_t qbNCBInvalidCommand = 0x7F;  // the probe
inline constexpr uint8_t qbNCBAsync = 0x80;

// Return codes with a meaning here (texts: QB_NETBIOS_ERROR_STRINGS).
inline constexpr uint8_t qbNRCGoodReturn = 0x00;
inline constexpr uint8_t qbNRCIllegalCommand = 0x03;
inline constexpr uint8_t qbNRCSessionNumber = 0x08;
inline constexpr uint8_t qbNRCSessionClosed = 0x0A;
inline constexpr uint8_t qbNRCCancelled = 0x0B;
inline constexpr uint8_t qbNRCSessionEnded = 0x18;
inline constexpr uint8_t qbNRCBridge = 0x23;  // invalid adapter number
inline constexpr uint8_t qbNRCCancelOccurred = 0x24;
inline constexpr uint8_t qbNRCNoMemory = 0xF0;  // the engine's own: no block
inline constexpr uint8_t qbNRCPending = 0xFF;

inline constexpr size_t kqbNCBNameSize = 16;
using TqbNCBName = std::array<uint8_t, kqbNCBNameSize>;

// A network control block: the fields of the standard NCB that the entry
// point reads and writes, then the engine's own.
struct TqbNetBIOSBlock {
  uint8_t command = 0;
  uint8_t return_code = 0;
  uint8_t session = 0;  // local session number
  uint8_t name_number = 0;
  uint8_t* buffer = nullptr;
  uint16_t length = 0;
  TqbNCBName call_name{};
  TqbNCBName name{};
  uint8_t receive_timeout = 0;
  uint8_t send_timeout = 0;
  uint8_t lana = 0;
  uint8_t completion = 0;  // qbNRCPending while the command runs
  // The engine's fields.
  platform::WindowId notify_window = platform::kNoWindow;
  uint16_t saved_length = 0;
  bool done = false;
};

// The entry point: runs the block's command, returns its return code.
using TqbNetbiosEntry = uint8_t (*)(TqbNetBIOSBlock& block);

// Installs |entry| as the entry point; nullptr: none, as on this system.
void qbSetNetbiosEntry(TqbNetbiosEntry entry);

// Calls the entry point with |block| and returns its code, which is also
// stored in the block; 3 (command not recognised) without an entry point.
uint8_t qbNetbios(TqbNetBIOSBlock& block);

// Clears |block| for |lana|; its two name fields hold 16 blanks.
void qbNCBReset(TqbNetBIOSBlock& block, uint8_t lana);
// True once the command has completed (completion byte not pending).
bool qbNCBComplete(const TqbNetBIOSBlock& block);
bool qbNCBDone(const TqbNetBIOSBlock& block);
void qbNCBMarkDone(TqbNetBIOSBlock& block);
// The command without the asynchronous bit.
uint8_t qbNCBCommand(const TqbNetBIOSBlock& block);
// A 16-byte name field as text, up to its first NUL.
std::string qbNCBNameText(const TqbNCBName& field);

// The probe: a block reset for LANA 0 with the invalid command 0x7F; true
// when the code is 3 or 0x23 (an interface that refuses the command).
bool qbNetBIOSProbe();
// True when an entry point exists and the probe answers.
bool qbNetBIOSPresent();

// Raises EqbNetBIOSException (131 with the code and its text) for every
// code but 0 and 0x24.
void qbCheckNetBIOSResult(uint8_t code);

// A server's NetBIOS name: the characters of |text| before its first "."
// (at most 15).
std::string qbNetBIOSServerName(std::string_view text);
// A client's NetBIOS name: "QBC_" and 11 capital letters A to Z from a
// generator of its own seeded with the tick count (15 characters).
std::string qbRandomNetBIOSName();

// The NetBIOS transport's construction: raises EqbNetBIOSException 132
// (NetBIOS driver not found), since this system has no NetBIOS transport.
[[noreturn]] std::unique_ptr<TqbBaseCommsProtocol> qbMakeNetBIOSProtocol(std::string_view name,
                                                                         bool is_server);

#endif  // QB_COMMS_NETBIOS_ACCESS_H_
