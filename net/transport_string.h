// The one-line description of a transport, e.g. "TCP;Passive;Port=2000":
// items separated by ";", each a key with an optional "=" and value. Keys
// are ASCII case-insensitive and keep the spelling they were first written
// with. The transport factory reads the parsed keys; the canonical form
// prints them in a fixed order.
//
// A plain value type without threads of its own.

#ifndef NET_TRANSPORT_STRING_H_
#define NET_TRANSPORT_STRING_H_

#include <map>
#include <string>
#include <vector>

#include "base/strings/string_piece.h"

namespace net {

class TransportString {
 public:
  enum Type { TCP = 0, UDP = 1, SERIAL = 2, PIPE = 3, NONE = 4 };

  // Keys as the library writes them.
  static constexpr char kTcp[] = "TCP";
  static constexpr char kUdp[] = "UDP";
  static constexpr char kSerial[] = "SERIAL";
  static constexpr char kPipe[] = "PIPE";
  static constexpr char kActive[] = "Active";
  static constexpr char kPassive[] = "Passive";
  static constexpr char kHost[] = "Host";
  static constexpr char kPort[] = "Port";
  static constexpr char kName[] = "Name";
  static constexpr char kBaudRate[] = "BaudRate";
  static constexpr char kByteSize[] = "ByteSize";
  static constexpr char kParity[] = "Parity";
  static constexpr char kStopBits[] = "StopBits";
  static constexpr char kFlowControl[] = "FlowControl";

  // Orders keys ignoring ASCII case.
  struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Map = std::map<std::string, std::string, KeyLess>;

  TransportString() = default;
  explicit TransportString(base::StringPiece text);

  // The first of "TCP", "UDP", "SERIAL", "PIPE" present, else NONE.
  Type GetType() const;

  bool Has(base::StringPiece key) const;
  // Empty when the key is absent or bare.
  base::StringPiece GetString(base::StringPiece key) const;
  // The value as a clean decimal int; 0 when absent, bare or not a number.
  int GetInt(base::StringPiece key) const;

  void Remove(base::StringPiece key);
  // Inserts the key, or replaces the value of the key already present under
  // any spelling (which keeps its first spelling).
  void Set(base::StringPiece key, base::StringPiece value);
  void SetFlag(base::StringPiece key) { Set(key, base::StringPiece()); }
  void SetInt(base::StringPiece key, int value);
  // Leaves exactly one of the bare keys "Active" or "Passive".
  void SetActive(bool active);
  // Leaves exactly one kind key; NONE removes them all.
  void SetType(Type type);

  // The keys that no transport reads, as written ("Hst" for "Host"): a
  // typo that would otherwise leave the default in force unseen.
  std::vector<std::string> GetUnknownKeys() const;

  // The canonical text; empty when the type is NONE.
  std::string ToString() const;

  const Map& values() const { return values_; }

 private:
  Map values_;
};

// The number N of "COM<N>" (case-sensitive prefix; leading blanks and a "+"
// before the digits are accepted, anything after the digits is ignored);
// 0 when the text does not match or the number does not fit.
unsigned ParseComPortNumber(base::StringPiece text);

}  // namespace net

#endif  // NET_TRANSPORT_STRING_H_
