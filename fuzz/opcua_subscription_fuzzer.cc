// Drives one OPC UA session with subscriptions from the input: creations,
// Publish requests with acknowledgements, deletions, notifications from the
// test hook, subscription and session ticks with the clock moved on. Every
// cap holds, each Publish is answered at most once, and a closed
// subscription takes nothing.
//
// The harness ticks every timer itself: a subscription's own timer is a
// real one of the stack, shared by its period, so the publishing intervals
// asked are ones revised to a minute or more, which no input lasts. A
// shorter one (a request below 10 ms is revised to 10 ms) would tick on
// the stack's thread in the middle of an input, and after it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>

#include "base/time/tick_clock.h"
#include "server/opcua/opcua_endpoint.h"

namespace {

class SubscriptionFuzzInput {
 public:
  SubscriptionFuzzInput(const uint8_t* data, size_t size)
      : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

opcua::Owned<OpcUa_ExtensionObject> SubscriptionFuzzNote() {
  opcua::Owned<OpcUa_ExtensionObject> note;
  void* body = nullptr;
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &note.get(), &body));
  return note;
}

struct SubscriptionFuzzPlatform {
  SubscriptionFuzzPlatform() { OpcUa_P_Initialize(&handle); }
  ~SubscriptionFuzzPlatform() { OpcUa_P_Clean(&handle); }
  OpcUa_Handle handle = nullptr;
};

void SubscriptionFuzzCheck(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Timers need the platform; their periods here are too long to fire
  // within an input. It is cleaned at exit so that its threads end.
  static SubscriptionFuzzPlatform platform;
  (void)platform;

  using opcua::server::Session;
  SubscriptionFuzzInput input(data, size);
  base::TestTickClock clock;
  opcua::server::SessionParams params;
  params.timeout = base::TimeDelta::FromSeconds(60);
  auto session = std::make_shared<Session>(std::move(params), &clock);
  std::map<uint32_t, int> answers;  // Publish number -> answers
  uint32_t publish_number = 0;

  // Revised to 1, 5, 10 and 20 minutes.
  static constexpr double kIntervals[] = {
      60'000.0, 300'000.0, 600'000.0, 1e12,
      std::numeric_limits<double>::infinity(), 1e10};
  while (!input.empty()) {
    switch (input.Byte() % 7) {
      case 0: {
        opcua::Owned<OpcUa_CreateSubscriptionRequest> request;
        request->RequestedPublishingInterval = kIntervals[input.Byte() % 6];
        request->RequestedMaxKeepAliveCount = input.Byte() % 4;
        request->RequestedLifetimeCount = input.Byte() % 8;
        request->MaxNotificationsPerPublish = input.Byte() % 4;
        request->PublishingEnabled = input.Byte() % 2;
        try {
          auto made = session->CreateSubscription(request.get());
          SubscriptionFuzzCheck(made->revised_publishing_interval() >=
                                60'000.0);
        } catch (const opcua::StatusCodeException&) {
        }
        break;
      }
      case 1: {
        opcua::Owned<OpcUa_PublishRequest> request;
        request->RequestHeader.TimeoutHint = input.Byte() * 100u;
        opcua::Vector<OpcUa_SubscriptionAcknowledgement> acks(input.Byte() % 4);
        for (auto& ack : acks) {
          ack.SubscriptionId = input.Byte() % 8;
          ack.SequenceNumber = input.Byte() % 8;
        }
        acks.release(&request->NoOfSubscriptionAcknowledgements,
                     &request->SubscriptionAcknowledgements);
        const uint32_t number = publish_number++;
        answers[number] = 0;
        session->Publish(request.get(), [&answers, number](
                                            opcua::PublishResponse&& response) {
          SubscriptionFuzzCheck(++answers[number] == 1);
          SubscriptionFuzzCheck(
              response->NotificationMessage.NoOfNotificationData <=
              static_cast<OpcUa_Int32>(
                  opcua::server::kMaxNotificationsPerMessage));
          SubscriptionFuzzCheck(
              response->NoOfAvailableSequenceNumbers <=
              static_cast<OpcUa_Int32>(opcua::server::kMaxStoredMessages));
        });
        break;
      }
      case 2: {
        opcua::Owned<OpcUa_DeleteSubscriptionsRequest> request;
        opcua::Vector<OpcUa_UInt32> ids(1);
        ids[0] = input.Byte() % 8;
        ids.release(&request->NoOfSubscriptionIds, &request->SubscriptionIds);
        session->DeleteSubscriptions(request.get());
        break;
      }
      case 3: {
        auto subscription = session->FindSubscription(input.Byte() % 8);
        const int count = input.Byte();
        if (!subscription) break;
        const bool closed = subscription->closed();
        for (int i = 0; i < count; ++i)
          subscription->Enqueue(SubscriptionFuzzNote());
        if (closed) SubscriptionFuzzCheck(subscription->queue_size() == 0);
        break;
      }
      case 4: {
        if (auto subscription = session->FindSubscription(input.Byte() % 8))
          subscription->OnTimer();
        break;
      }
      case 5:
        clock.Advance(base::TimeDelta::FromMilliseconds(input.Byte() * 100));
        session->OnTimer();
        break;
      case 6: {
        auto subscription = session->FindSubscription(input.Byte() % 8);
        const uint8_t back = input.Byte();
        if (subscription)
          subscription->SetNextSequenceNumberForTesting(0xFFFFFFFFu - back);
        break;
      }
    }
    SubscriptionFuzzCheck(session->subscription_count() <=
                          Session::kMaxSubscriptions);
    SubscriptionFuzzCheck(session->pending_publish_count() <=
                          Session::kMaxPendingPublishes);
  }
  session->Close();
  SubscriptionFuzzCheck(session->pending_publish_count() == 0);
  SubscriptionFuzzCheck(session->subscription_count() == 0);
  return 0;
}
