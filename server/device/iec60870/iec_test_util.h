// Test support for the IEC 60870-5 engines: a delegate that records what an
// engine sends, logs and decodes, and counts its buffers so that a test can
// check that every buffer went back to the pool. Test code only;
// single-threaded.

#ifndef SERVER_DEVICE_IEC60870_IEC_TEST_UTIL_H_
#define SERVER_DEVICE_IEC60870_IEC_TEST_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec104.h"

namespace iec60870 {
namespace test {

using Bytes = std::vector<uint8_t>;

// Parses "68 04 07 00 00 00" (blanks optional) into bytes.
inline Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(
          static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string text;
  char octet[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(octet, sizeof(octet), i ? " %02X" : "%02X", bytes[i]);
    text += octet;
  }
  return text;
}

// Fills `buffer` with an ASDU of one short float (M_ME_NC_1) and its
// quality descriptor, and returns it for queueing.
inline AsduBuffer* WriteShortFloat(AsduBuffer* buffer, int common_address,
                                   uint32_t address, float value, int cause,
                                   uint8_t quality) {
  buffer->Write(13);  // M_ME_NC_1
  buffer->Write(1);
  buffer->WriteLe(static_cast<uint32_t>(cause), 2);
  buffer->WriteLe(static_cast<uint32_t>(common_address), 2);
  buffer->WriteLe(address, 3);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  buffer->WriteLe(bits, 4);
  buffer->Write(quality);
  return buffer;
}

// Puts a -104 engine in the controlled role and gives it the controlling
// station's STARTDT act, after which it takes I-frames.
inline void StartDataTransfer(Iec104& engine) {
  engine.SetRole(false);
  const uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
  engine.OnMessageReceived(start, sizeof(start));
}

// Writes the send number N(S) into an I-frame's control field.
inline void SetSendNumber(Bytes& frame, uint16_t number) {
  frame[2] = static_cast<uint8_t>(number << 1);
  frame[3] = static_cast<uint8_t>(number >> 7);
}

// An engine without a link layer: every message is one ASDU, and the
// encoders' output stays in the queue, where a test reads it.
class CodecEngine : public Iec {
 public:
  explicit CodecEngine(Delegate* delegate) : Iec(delegate, nullptr) {}

  void OnMessageReceived(const uint8_t* data, size_t size) override {
    AsduReader reader(data, size);
    ProcessAsdu(reader);
  }
  bool CanSend() const override { return false; }
  void SendPending() override {}

  void Receive(const Bytes& asdu) {
    OnMessageReceived(asdu.data(), asdu.size());
  }

  // The queued ASDUs, as text, in order.
  std::vector<std::string> Queued() const {
    std::vector<std::string> asdus;
    for (const AsduBuffer* b = queue_head(); b; b = b->next)
      asdus.push_back(ToHex(Bytes(b->data, b->data + b->size)));
    return asdus;
  }

 protected:
  int MaxAsduSize() const override { return 249; }
};

// Counts the objects and keeps the last one, as a consumer would; pools
// its buffers. For benchmarks, where recording would cost more than the
// engine.
class CountingDelegate : public Iec::Delegate {
 public:
  ~CountingDelegate() override {
    for (AsduBuffer* buffer : pool_) delete buffer;
  }
  void OnData(AsduHeader& header, const InfoObject& object) override {
    ++objects;
    last_value = object.uint_value;
  }
  void SendMessage(const uint8_t* data, size_t size) override { ++sent; }
  AsduBuffer* AllocateBuffer() override {
    if (pool_.empty()) return new AsduBuffer;
    AsduBuffer* buffer = pool_.back();
    pool_.pop_back();
    return buffer;
  }
  void ReleaseBuffer(AsduBuffer* buffer) override { pool_.push_back(buffer); }

  int64_t objects = 0;
  int64_t sent = 0;
  uint32_t last_value = 0;

 private:
  std::vector<AsduBuffer*> pool_;
};

struct DataRecord {
  AsduHeader header;
  InfoObject object;
};

class RecordingDelegate : public Iec::Delegate {
 public:
  ~RecordingDelegate() override {
    for (AsduBuffer* buffer : pool_) delete buffer;
  }

  void OnData(AsduHeader& header, const InfoObject& object) override {
    data.push_back({header, object});
  }
  int OnCommand(AsduHeader& header, const InfoObject& object,
                bool select) override {
    commands.push_back({header, object});
    selects.push_back(select);
    if (new_common_address >= 0) header.common_address = new_common_address;
    return command_answer;
  }
  int OnInterrogation(AsduHeader& header, int group) override {
    groups.push_back(group);
    return interrogation_answer;
  }
  int OnCounterInterrogation(AsduHeader& header, int request) override {
    counter_requests.push_back(request);
    return interrogation_answer;
  }
  int OnClockSync(AsduHeader& header, const TimeTag& time) override {
    clock_syncs.push_back(time);
    return command_answer;
  }
  void OnChannelOpened() override {
    ++channel_opened;
    if (on_channel_opened) on_channel_opened();
  }
  void OnLinkActivity(int link_address) override {
    link_activity.push_back(link_address);
  }
  void SendMessage(const uint8_t* data, size_t size) override {
    sent.emplace_back(data, data + size);
    if (on_send) on_send(data, size);
  }
  AsduBuffer* AllocateBuffer() override {
    ++outstanding;
    if (pool_.empty()) return new AsduBuffer;
    AsduBuffer* buffer = pool_.back();
    pool_.pop_back();
    return buffer;
  }
  void ReleaseBuffer(AsduBuffer* buffer) override {
    --outstanding;
    if (outstanding < 0) std::abort();
    buffer->size = 0;
    buffer->position = 0;
    pool_.push_back(buffer);
  }
  void LogV(int device_address, const char* format, va_list args) override {
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    log.push_back(line);
  }

  bool Logged(const std::string& text) const {
    for (const auto& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Takes the frames sent so far.
  std::vector<Bytes> TakeSent() {
    std::vector<Bytes> frames;
    frames.swap(sent);
    return frames;
  }

  std::vector<DataRecord> data;
  std::vector<DataRecord> commands;
  std::vector<bool> selects;
  std::vector<int> groups;
  std::vector<int> counter_requests;
  std::vector<TimeTag> clock_syncs;
  std::vector<int> link_activity;
  std::vector<Bytes> sent;
  std::vector<std::string> log;
  int channel_opened = 0;
  int command_answer = kCotActivationConfirmation;
  int interrogation_answer = kCotActivationConfirmation;
  int new_common_address = -1;
  int outstanding = 0;  // buffers handed out and not yet returned
  std::function<void()> on_channel_opened;
  std::function<void(const uint8_t*, size_t)> on_send;

 private:
  std::vector<AsduBuffer*> pool_;
};

// A fixture around one engine of type `Engine` on a test clock; at the end
// every buffer must be back in the pool.
template <typename Engine>
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(delegate_.outstanding, 0) << "a buffer did not return";
  }

  void Receive(const Bytes& frame) {
    engine_->OnMessageReceived(frame.data(), frame.size());
  }
  void Receive(const std::string& hex) { Receive(Hex(hex)); }

  // Receives and returns what escaped: "" for nothing, the text of a
  // runtime_error, or "plain" for a plain std::exception.
  std::string ReceiveError(const Bytes& frame) {
    try {
      Receive(frame);
    } catch (const std::runtime_error& e) {
      return e.what();
    } catch (const std::exception&) {
      return "plain";
    }
    return "";
  }
  std::string ReceiveError(const std::string& hex) {
    return ReceiveError(Hex(hex));
  }

  // Runs the ticks of `seconds` seconds in 10 ms steps.
  void Run(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
      clock_.Advance(base::TimeDelta::FromMilliseconds(10));
      engine_->OnTimer();
    }
  }

  // Runs ticks until one throws; its text, or "" after `seconds`.
  std::string RunUntilFailure(double seconds) {
    try {
      Run(seconds);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  // The frames sent since the last call, as text.
  std::vector<std::string> Sent() {
    std::vector<std::string> frames;
    for (const auto& frame : delegate_.TakeSent())
      frames.push_back(ToHex(frame));
    return frames;
  }

  RecordingDelegate delegate_;
  base::TestTickClock clock_;
  std::unique_ptr<Engine> engine_ =
      std::make_unique<Engine>(&delegate_, &clock_);
};

}  // namespace test
}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC_TEST_UTIL_H_
