// NetBIOS access: the entry-point seam, the probe and the helpers.
#include "comms/netbios_access.h"

#include <atomic>
#include <random>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/ticks.h"

namespace {

std::atomic<TqbNetbiosEntry> g_entry{nullptr};

constexpr size_t kServerNameMax = 15;
constexpr std::string_view kClientNamePrefix = "QBC_";
constexpr size_t kClientNameLetters = 11;

}  // namespace

void qbSetNetbiosEntry(TqbNetbiosEntry entry) {
  // Pairs with the acquire loads: a thread that sees the pointer also sees everything written
  // before it was installed.
  g_entry.store(entry, std::memory_order_release);
}

uint8_t qbNetbios(TqbNetBIOSBlock& block) {
  const TqbNetbiosEntry entry = g_entry.load(std::memory_order_acquire);
  // The returned code overwrites whatever the entry point itself left in return_code, so the field
  // and the result agree.
  block.return_code = entry != nullptr ? entry(block) : qbNRCIllegalCommand;
  return block.return_code;
}

void qbNCBReset(TqbNetBIOSBlock& block, uint8_t lana) {
  // This also clears the command, the buffer and the done flag, so callers fill the block after
  // the reset, as qbNetBIOSProbe does.
  block = TqbNetBIOSBlock{};
  block.call_name.fill(' ');  // names in a block are blank-padded
  block.name.fill(' ');
  block.lana = lana;
}

bool qbNCBComplete(const TqbNetBIOSBlock& block) {
  // A freshly reset block has completion 0 and therefore counts as complete before it has run.
  return block.completion != qbNRCPending;
}

bool qbNCBDone(const TqbNetBIOSBlock& block) {
  return block.done;
}

void qbNCBMarkDone(TqbNetBIOSBlock& block) {
  block.done = true;
}

uint8_t qbNCBCommand(const TqbNetBIOSBlock& block) {
  // For example, 0x90 (an asynchronous call) gives 0x10.
  return static_cast<uint8_t>(block.command & ~qbNCBAsync);
}

std::string qbNCBNameText(const TqbNCBName& field) {
  std::string text;
  // Padding blanks are kept, and a field without a NUL yields all 16 characters.
  for (const uint8_t c : field) {
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

bool qbNetBIOSProbe() {
  TqbNetBIOSBlock block;
  qbNCBReset(block, 0);
  block.command = qbNCBInvalidCommand;
  const uint8_t code = qbNetbios(block);
  return code == qbNRCIllegalCommand || code == qbNRCBridge;
}

bool qbNetBIOSPresent() {
  // The pointer is tested first because the probe alone also returns true without an entry point.
  return g_entry.load(std::memory_order_acquire) != nullptr && qbNetBIOSProbe();
}

void qbCheckNetBIOSResult(uint8_t code) {
  if (code == qbNRCGoodReturn || code == qbNRCCancelOccurred) return;
  throw EqbNetBIOSException::CreateForError(code);
}

std::string qbNetBIOSServerName(std::string_view text) {
  // Without a '.', find returns npos and substr keeps the whole text; a leading '.' gives an empty
  // name.
  const std::string_view name = text.substr(0, text.find('.'));
  return std::string(name.substr(0, kServerNameMax));
}

std::string qbRandomNetBIOSName() {
  std::minstd_rand generator(platform::GetTickCount());
  std::uniform_int_distribution<int> letter('A', 'Z');
  std::string name(kClientNamePrefix);
  // 4 + 11 = 15 characters, the same limit as kServerNameMax.
  for (size_t i = 0; i < kClientNameLetters; ++i)
    name.push_back(static_cast<char>(letter(generator)));
  return name;
}

std::unique_ptr<TqbBaseCommsProtocol> qbMakeNetBIOSProtocol(std::string_view, bool) {
  qbRaiseById<EqbNetBIOSException>(qbGeneralStringTable(), 132);
}
