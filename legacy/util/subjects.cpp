/*
 * Holds the state of messages, choices and progress and passes changes on to attached observers.
 * The notifying setters store their values first, so an observer that reads the subject back sees
 * the new state. MessageSubject is a virtual base, so a proxy that is both a progress and a choice
 * subject has one message and one observer list. MessageSubjectProxy feeds what it receives into
 * its own setters, which in turn notify its observers.
 */
#include "legacy/util/subjects.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {

using types::List;
using types::Map;
using types::Value;

namespace {

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Value* subject_option(const Map& options, std::string_view name) { return options.find(name); }

List int_list(const std::vector<std::int64_t>& values) {
  List out;
  for (const std::int64_t v : values) out.emplace_back(v);
  return out;
}

List text_list(const std::vector<std::string>& values) {
  List out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

}  // namespace

// Subject

Subject::Subject(std::string id, std::string type, std::string title)
    : id_(std::move(id)), type_(std::move(type)), title_(std::move(title)) {}

void Subject::attachObserver(MessageObserver& observer) {
  // ChoiceObserver and ProgressObserver share MessageObserver as a virtual base, so an object that
  // is both has one address here and is found again whichever interface it was passed through.
  if (std::find(observers_.begin(), observers_.end(), &observer) == observers_.end()) observers_.push_back(&observer);
}

void Subject::detachObserver(MessageObserver& observer) {
  // A notification already under way walks its own copy and may still call an observer detached
  // here, so that observer must live until the round ends.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
}

Map Subject::serializable() const {
  return Map{{"id", id_}, {"type", type_}, {"title", title_}, {"class", std::string(getClass())}};
}

std::string Subject::text() const { return fmt::format("<{} type: {}, id: {}>", getClass(), type_, id_); }

// MessageSubject

MessageSubject::MessageSubject(std::string id, std::string type, std::string title, const Map& options)
    : Subject(std::move(id), std::move(type), std::move(title)) {
  reset_message();
  if (const Value* v = subject_option(options, "message")) message_ = types::forceString(*v);
  if (const Value* v = subject_option(options, "severity")) severity_ = types::forceInt(*v);
  general_logger().debug("MessageSubject '{}' created", getId());
}

void MessageSubject::reset_message() {
  message_.clear();
  severity_ = 0;
}

void MessageSubject::reset() { reset_message(); }

void MessageSubject::setMessage(const std::string& message, std::int64_t severity) {
  // Both fields are set before the call because MessageSubjectProxy reads the severity back from
  // the subject. An unchanged text is announced as well.
  message_ = message;
  severity_ = severity;
  notify<MessageObserver>([&](MessageObserver& o) { o.messageChanged(*this, message_); });
}

Map MessageSubject::serializable() const {
  Map map = Subject::serializable();
  map.insert_or_assign("message", Value(message_));
  map.insert_or_assign("severity", Value(severity_));
  return map;
}

// ChoiceSubject

ChoiceSubject::ChoiceSubject(std::string id, std::string type, std::string title, const Map& options)
    : MessageSubject(std::move(id), std::move(type), std::move(title), options) {
  reset_choices();
  if (const Value* v = subject_option(options, "multiValue")) multi_value_ = types::forceBool(*v);
  // Stored directly rather than through setChoices, so index 0 is not selected by default when
  // choices come from the options.
  if (const Value* v = subject_option(options, "choices")) choices_ = types::forceUnicodeList(*v);
  if (const Value* v = subject_option(options, "selectedIndexes")) selected_ = types::forceIntList(*v);
  general_logger().debug("ChoiceSubject '{}' created", getId());
}

void ChoiceSubject::reset_choices() {
  choices_.clear();
  selected_.clear();
  multi_value_ = true;
}

void ChoiceSubject::reset() {
  reset_message();
  reset_choices();
}

void ChoiceSubject::setSelectedIndexes(const std::vector<std::int64_t>& selectedIndexes) {
  selected_.clear();
  // Signed, so that without choices the upper limit is -1 and no index passes; an unsigned 0 - 1
  // would wrap to a huge value.
  const auto count = static_cast<std::int64_t>(choices_.size());
  for (const std::int64_t index : selectedIndexes) {
    if (index < 0 || index > count - 1) continue;
    if (std::find(selected_.begin(), selected_.end(), index) != selected_.end()) continue;
    // For three choices and the input {2, 0, 2, 9}, a true flag replaces 2 by 0 and then 0 by 2,
    // leaving {2}; a false one collects {2, 0}. 9 is out of range in both cases.
    if (multi_value_) {
      selected_ = {index};
    } else {
      selected_.push_back(index);
    }
  }
  notify<ChoiceObserver>([&](ChoiceObserver& o) { o.selectedIndexesChanged(*this, selected_); });
}

void ChoiceSubject::setChoices(std::vector<std::string> choices) {
  choices_ = std::move(choices);
  // This selection is not announced by itself: only choicesChanged follows.
  if (!choices_.empty() && selected_.empty()) selected_ = {0};
  notify<ChoiceObserver>([&](ChoiceObserver& o) { o.choicesChanged(*this, choices_); });
}

void ChoiceSubject::selectChoice() {
  general_logger().debug("ChoiceSubject.selectChoice()");
  // A copy, so a callback may change the selection while the loop runs.
  const std::vector<std::int64_t> selected = selected_;
  for (const std::int64_t index : selected) {
    if (index < 0 || index >= static_cast<std::int64_t>(callbacks_.size())) continue;
    general_logger().notice("Executing callback {}", index);
    callbacks_[static_cast<std::size_t>(index)](*this);
  }
}

Map ChoiceSubject::serializable() const {
  Map map = MessageSubject::serializable();
  map.insert_or_assign("choices", Value(text_list(choices_)));
  map.insert_or_assign("selectedIndexes", Value(int_list(selected_)));
  return map;
}

// ProgressSubject

ProgressSubject::ProgressSubject(std::string id, std::string type, std::string title, const Map& options, Clock clock)
    : MessageSubject(std::move(id), std::move(type), std::move(title), options),
      clock_(clock ? std::move(clock) : Clock(system_seconds)) {
  reset_progress();
  if (const Value* v = subject_option(options, "end")) end_ = std::max<std::int64_t>(0, types::forceInt(*v));
  if (const Value* v = subject_option(options, "percent")) percent_ = types::forceFloat(*v);
  if (const Value* v = subject_option(options, "state")) state_ = types::forceInt(*v);
  if (const Value* v = subject_option(options, "timeStarted")) time_started_ = types::forceFloat(*v);
  if (const Value* v = subject_option(options, "timeSpend")) time_spend_ = types::forceFloat(*v);
  if (const Value* v = subject_option(options, "timeLeft")) time_left_ = types::forceInt(*v);
  if (const Value* v = subject_option(options, "timeFired")) time_fired_ = types::forceInt(*v);
  if (const Value* v = subject_option(options, "speed")) speed_ = types::forceInt(*v);
  // Set here and not in reset_progress, so reset() keeps the caller's choice.
  fire_always_ = true;
  if (const Value* v = subject_option(options, "fireAlways")) fire_always_ = types::forceBool(*v);
  general_logger().debug("ProgressSubject '{}' created", getId());
}

void ProgressSubject::reset_progress() {
  reset_message();
  end_ = 0;
  end_changable_ = true;
  percent_ = 0;
  state_ = 0;
  time_started_ = clock_();
  time_spend_ = 0;
  time_left_ = 0;
  time_fired_ = 0;
  speed_ = 0;
  // In the constructor no observer is attached yet, so these two calls reach observers only on a
  // later reset.
  notify<ProgressObserver>([&](ProgressObserver& o) { o.endChanged(*this, 0); });
  notify<ProgressObserver>([&](ProgressObserver& o) { o.progressChanged(*this, 0, 0, 0, 0, 0); });
}

void ProgressSubject::reset() { reset_progress(); }

void ProgressSubject::setEnd(std::int64_t end) {
  if (!end_changable_) return;
  end_ = std::max<std::int64_t>(0, end);
  // Clamps the state to the new end and recomputes the percentage, so progressChanged goes out
  // before endChanged. State 5 with the end moved from 10 to 20 gives 25 percent.
  setState(state_);
  notify<ProgressObserver>([&](ProgressObserver& o) { o.endChanged(*this, end_); });
}

void ProgressSubject::setState(std::int64_t state) {
  if (state <= 0) {
    state = 0;
    percent_ = 0;
  }
  // end_ is never negative, so the state stored below lies between 0 and end_: with end 200, 250
  // becomes 200; with end 0, 7 becomes 0.
  if (state > end_) {
    state = end_;
    percent_ = 100;
  }
  state_ = state;

  const double now_exact = clock_();
  const auto now = static_cast<std::int64_t>(std::floor(now_exact));
  // Without fireAlways, a further announcement in the same whole second is dropped, except at the
  // start and the end. The state is stored already, but percentage, speed and times keep their
  // earlier values.
  if (!fire_always_ && time_fired_ == now && state_ != 0 && state_ != end_) return;

  if (state_ == 0) {
    percent_ = 0;
  } else if (end_ == 0) {
    percent_ = 100;
  } else {
    percent_ = 100.0 * static_cast<double>(state_) / static_cast<double>(end_);
  }
  // The current time is cut to whole seconds while the start keeps its fraction, so the difference
  // can be negative: started at 1000.25, second 1000 gives -0.25. State 50 then yields a speed of
  // -200, which is set to 0 below.
  time_spend_ = static_cast<double>(now) - time_started_;
  if (time_spend_ != 0) {
    speed_ = static_cast<std::int64_t>(static_cast<double>(state_) / time_spend_);
    if (speed_ < 0) {
      speed_ = 0;
    } else if (speed_ > 0) {
      // Smooths the estimate: the old value counts twice, the new one once. With 80 units left at
      // speed 2 the new estimate is 40; starting from 0 the result is 13, and with the same input
      // again 22. At speed 0 the old estimate stays.
      time_left_ = static_cast<std::int64_t>(
          (static_cast<double>(time_left_ * 2) + static_cast<double>(end_ - state_) / static_cast<double>(speed_)) / 3);
    }
  }
  time_fired_ = now;
  notify<ProgressObserver>([&](ProgressObserver& o) {
    o.progressChanged(*this, state_, percent_, time_spend_, time_left_, speed_);
  });
}

Map ProgressSubject::serializable() const {
  Map map = MessageSubject::serializable();
  map.insert_or_assign("end", Value(end_));
  map.insert_or_assign("state", Value(state_));
  map.insert_or_assign("percent", Value(percent_));
  map.insert_or_assign("timeSpend", Value(time_spend_));
  map.insert_or_assign("timeLeft", Value(time_left_));
  map.insert_or_assign("speed", Value(speed_));
  return map;
}

// SubjectsObserver

SubjectsObserver::~SubjectsObserver() {
  // A subject still held here must be alive at this point; remove it from the observer before
  // destroying it.
  for (Subject* subject : subjects_) subject->detachObserver(*this);
}

void SubjectsObserver::setSubjects(std::vector<Subject*> subjects) {
  for (Subject* subject : subjects_) subject->detachObserver(*this);
  subjects_ = std::move(subjects);
  for (Subject* subject : subjects_) subject->attachObserver(*this);
  subjectsChanged(subjects_);
}

void SubjectsObserver::addSubject(Subject& subject) {
  if (std::find(subjects_.begin(), subjects_.end(), &subject) == subjects_.end()) {
    subjects_.push_back(&subject);
    subject.attachObserver(*this);
  }
  subjectsChanged(subjects_);
}

void SubjectsObserver::removeSubject(Subject& subject) {
  if (auto it = std::find(subjects_.begin(), subjects_.end(), &subject); it != subjects_.end()) {
    subject.detachObserver(*this);
    subjects_.erase(it);
  }
  subjectsChanged(subjects_);
}

// MessageSubjectProxy

MessageSubjectProxy::MessageSubjectProxy(std::string id, std::string type, std::string title, const Map& options,
                                         Clock clock)
    : MessageSubject(id, type, title, options),
      ProgressSubject(id, type, title, options, std::move(clock)),
      ChoiceSubject(id, type, title, options) {}

void MessageSubjectProxy::messageChanged(MessageSubject& subject, const std::string& message) {
  setMessage(message, subject.getSeverity());
}

void MessageSubjectProxy::selectedIndexesChanged(ChoiceSubject&, const std::vector<std::int64_t>& selected) {
  // Filtered again by the proxy's own choices and multiValue, so the choices have to arrive before
  // the indexes.
  setSelectedIndexes(selected);
}

void MessageSubjectProxy::choicesChanged(ChoiceSubject&, const std::vector<std::string>& choices) {
  setChoices(choices);
}

void MessageSubjectProxy::progressChanged(ProgressSubject&, std::int64_t state, double, double, std::int64_t,
                                          std::int64_t) {
  // Only the state is taken over; percentage, times and speed are recomputed from the proxy's own
  // end and clock.
  setState(state);
}

void MessageSubjectProxy::endChanged(ProgressSubject&, std::int64_t end) { setEnd(end); }

}  // namespace kelm::legacy::util
