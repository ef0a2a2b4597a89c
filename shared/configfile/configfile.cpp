/*
 * Derives stable check identifiers from names, reads a configuration file under a size cap, and
 * fills a decoded configuration's missing check fields. FillCheckDefaults calls NameUuid with
 * space "check" and retries with numbered names until the identifier is not yet taken.
 * ReadConfigFile reports errno text or its own short message, never the path.
 */
#include "shared/configfile/configfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/fd.hpp"
#include "platform/fmt.hpp"

namespace vantorel::shared::configfile {

using platform::Error;
using platform::Uuid;
using shared::model::Check;

Uuid NameUuid(std::string_view space, std::string_view name) {
  // Two FNV-1a passes with different bases, each finished with a 64-bit mixer.
  auto hash = [&](uint64_t h) {
    auto add = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
      }
    };
    // The fixed prefix and the "/" separator enter every hash, so changing either changes every
    // identifier derived so far.
    add("vantorel-devcoord/");
    add(space);
    add("/");
    add(name);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  };
  uint64_t halves[2] = {hash(0xcbf29ce484222325ULL), hash(0x84222325cbf29ce4ULL)};
  Uuid id;
  for (int i = 0; i < 16; i++) {
    // Big-endian per half: bytes 0 to 7 come from halves[0], byte 0 being its top 8 bits, and
    // bytes 8 to 15 come from halves[1].
    id.bytes[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (7 - i % 8)));
  }
  // For example, a byte 6 of 0x3f becomes 0x8f, and a byte 8 of 0xff becomes 0xbf.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x80);  // version 8
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC variant
  return id;
}

Error ReadConfigFile(const std::string& path, std::string* out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; reads of regular files ignore it.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Error::New(platform::ErrnoText(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::New(platform::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  // Built locally and moved into *out only after a full read, so every failure leaves *out
  // untouched.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(platform::ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk: a file of exactly kMaxFileSize bytes passes, and one byte more
    // fails.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      return platform::Errorf("larger than %d bytes", kMaxFileSize);
    }
  }
  *out = std::move(text);
  return Error();
}

void FillCheckDefaults(shared::model::AgentConfig* config, const platform::Time& modified) {
  std::set<Uuid> used;
  // All given IDs are collected first, so a generated ID cannot take one that a later check
  // already carries.
  for (const Check& c : config->Checks) used.insert(c.ID);
  for (Check& c : config->Checks) {
    if (c.ID == Uuid{}) {
      // Checks sharing a name still get distinct identifiers.
      std::string key = c.Name;
      // For example, with "b#2" already given, three checks named "b" without an ID get the keys
      // "b", "b#3" and "b#4".
      for (int n = 2; used.count(NameUuid("check", key)) != 0; n++) {
        key = c.Name + "#" + std::to_string(n);
      }
      c.ID = NameUuid("check", key);
      used.insert(c.ID);
    }
    // Only 0 counts as unset; any other value, a negative one included, is kept.
    if (c.Interval == 0) c.Interval = kDefaultInterval;
    if (c.Modified.IsZero()) c.Modified = modified;
  }
}

}  // namespace vantorel::shared::configfile
