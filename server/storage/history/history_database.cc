/*
 * Sizes events for an answer and cuts a time-ordered read of them into pages. The default page
 * read fetches the whole range, sorts it by time, numbers the events within each time and offers
 * those after the given position to the page builder. The builder refuses an event that would
 * overrun the byte limit, and the last position it took is where the next page starts.
 */
#include "server/storage/history/history_database.h"

#include <algorithm>
#include <utility>

namespace history {

size_t EventAnswerBytes(const scada::Event& event) {
  // The UTF-8 length of the message as the answer converts it: an unpaired
  // surrogate becomes a three-byte replacement character.
  size_t message_bytes = 0;
  const std::u16string& message = event.message;
  for (size_t i = 0; i < message.size(); ++i) {
    const char16_t unit = message[i];
    if (unit < 0x80) {
      message_bytes += 1;
    } else if (unit < 0x800) {
      message_bytes += 2;
    } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < message.size() &&
               message[i + 1] >= 0xDC00 && message[i + 1] < 0xE000) {
      message_bytes += 4;
      // The pair is one character, so its second half must not be counted again.
      ++i;
    } else {
      message_bytes += 3;
    }
  }
  return kEventFixedBytes + message_bytes;
}

bool EventPageBuilder::Add(const EventPosition& position,
                           scada::Event&& event) {
  const size_t bytes = EventAnswerBytes(event);
  if (count_ > 0 && bytes_ + bytes > limits_.max_bytes) return false;
  ++rows_;
  ++count_;
  bytes_ += bytes;
  last_ = position;
  events_.push_back(std::move(event));
  return true;
}

std::optional<EventPosition> Database::ReadEventsPage(
    base::Time from, base::Time to, const scada::EventFilter& filter,
    const std::optional<EventPosition>& after, const EventPageLimits& limits,
    std::vector<scada::Event>& events) {
  std::vector<scada::Event> all;
  ReadEvents(from, to, filter, all);
  std::stable_sort(all.begin(), all.end(),
                   [](const scada::Event& a, const scada::Event& b) {
                     return a.time < b.time;
                   });
  EventPageBuilder page(limits, events);
  // Row -1 makes an event at time 0 start at row 0 too.
  EventPosition position{0, -1};
  for (scada::Event& event : all) {
    const int64_t time = TimeToInt64(event.time);
    // Times 5, 5, 7 get rows 0, 1, 0. Events of earlier pages are numbered before they are
    // skipped, so positions agree between calls.
    position = {time, position.time == time ? position.row + 1 : 0};
    if (after && (position.time < after->time ||
                  (position.time == after->time && position.row <= after->row)))
      continue;
    if (!page.HasRoom() || !page.Add(position, std::move(event)))
      return page.last();
  }
  return std::nullopt;
}

}  // namespace history
