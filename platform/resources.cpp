// Resource look-up: installed test resources first (newest first), then the
// embedded table.
#include "platform/resources.h"

#include <memory>
#include <mutex>

namespace platform {
namespace {

// Finds named byte blocks, letting installed ones hide those of the embedded table. ScopedResource
// adds an entry under a fresh id and its destructor removes that same entry, so guards may end in
// any order. FindResource searches the installed list from its newest end, then the table; g_mutex
// guards the list and the id counter.
struct Installed {
  int id;
  std::string name;
  std::vector<unsigned char> bytes;
};

std::mutex g_mutex;
// Each entry is allocated on its own, so its bytes stay put when the vector grows or an erase
// shifts it, and spans already handed out for other entries remain valid.
std::vector<std::unique_ptr<Installed>> g_installed;  // oldest first
int g_next_id = 1;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::span<const unsigned char>> FindResource(std::string_view name) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (auto it = g_installed.rbegin(); it != g_installed.rend(); ++it) {
      if (SameName((*it)->name, name)) {
        return std::span<const unsigned char>((*it)->bytes);
      }
    }
  }
  // The embedded table needs no lock.
  for (const EmbeddedResource& r : EmbeddedResources()) {
    if (SameName(r.name, name)) return std::span<const unsigned char>(r.data, r.size);
  }
  return std::nullopt;
}

ScopedResource::ScopedResource(std::string name, std::vector<unsigned char> bytes) {
  std::lock_guard<std::mutex> guard(g_mutex);
  id_ = g_next_id++;
  g_installed.push_back(
      std::make_unique<Installed>(Installed{id_, std::move(name), std::move(bytes)}));
}

ScopedResource::~ScopedResource() {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (auto it = g_installed.begin(); it != g_installed.end(); ++it) {
    if ((*it)->id == id_) {
      g_installed.erase(it);
      break;
    }
  }
}

}  // namespace platform
