#pragma once
// Observable subjects of the older library: messages, choices and the progress of long
// operations. Every change notifies the attached observers synchronously, in attachment order, in
// the thread that made it; an observer's exception passes to the code that made the change and
// stops the remaining notifications. Each notification walks a copy of the observer list, so an
// observer may detach itself (or others) while being called. No locking: a subject and its
// observers belong to the thread that updates them. Observers are referenced, not owned.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::legacy::util {

class Subject;
class MessageSubject;
class ChoiceSubject;
class ProgressSubject;

// Observer interfaces; every operation does nothing unless overridden.
class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  virtual void messageChanged(MessageSubject& /*subject*/, const std::string& /*message*/) {}
};

class ChoiceObserver : public virtual MessageObserver {
 public:
  virtual void selectedIndexesChanged(ChoiceSubject& /*subject*/, const std::vector<std::int64_t>& /*selected*/) {}
  virtual void choicesChanged(ChoiceSubject& /*subject*/, const std::vector<std::string>& /*choices*/) {}
};

class ProgressObserver : public virtual MessageObserver {
 public:
  virtual void progressChanged(ProgressSubject& /*subject*/, std::int64_t /*state*/, double /*percent*/,
                               double /*timeSpend*/, std::int64_t /*timeLeft*/, std::int64_t /*speed*/) {}
  virtual void endChanged(ProgressSubject& /*subject*/, std::int64_t /*end*/) {}
};

class Subject {
 public:
  explicit Subject(std::string id, std::string type = {}, std::string title = {});
  virtual ~Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  virtual void reset() {}
  virtual std::string_view getClass() const { return "Subject"; }
  const std::string& getId() const { return id_; }
  const std::string& getType() const { return type_; }
  const std::string& getTitle() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // Appended unless attached already.
  void attachObserver(MessageObserver& observer);
  // Removed when attached.
  void detachObserver(MessageObserver& observer);
  const std::vector<MessageObserver*>& observers() const { return observers_; }

  virtual types::Map serializable() const;
  // "<Class type: <type>, id: <id>>".
  std::string text() const;

 protected:
  // Calls `notify` for each observer of the kind `O`, over a copy of the list.
  template <class O, class F>
  void notify(F&& notify) {
    const std::vector<MessageObserver*> current = observers_;
    for (MessageObserver* observer : current) {
      if (auto* typed = dynamic_cast<O*>(observer)) notify(*typed);
    }
  }

 private:
  std::string id_;
  std::string type_;
  std::string title_;
  std::vector<MessageObserver*> observers_;
};

class MessageSubject : public Subject {
 public:
  // Options: "message" (text), "severity" (whole number).
  explicit MessageSubject(std::string id, std::string type = {}, std::string title = {}, const types::Map& options = {});

  void reset() override;
  std::string_view getClass() const override { return "MessageSubject"; }
  void setMessage(const std::string& message, std::int64_t severity = 0);
  const std::string& getMessage() const { return message_; }
  std::int64_t getSeverity() const { return severity_; }
  types::Map serializable() const override;

 protected:
  void reset_message();

 private:
  std::string message_;
  std::int64_t severity_ = 0;
};

class ChoiceSubject : public virtual MessageSubject {
 public:
  using Callback = std::function<void(ChoiceSubject&)>;

  // Options: "multiValue" (boolean), "choices" (texts), "selectedIndexes" (whole numbers, taken
  // without comparing them with the choices).
  explicit ChoiceSubject(std::string id, std::string type = {}, std::string title = {}, const types::Map& options = {});

  void reset() override;
  std::string_view getClass() const override { return "ChoiceSubject"; }
  bool getMultiValue() const { return multi_value_; }
  // Despite its name, a true `multiValue` keeps one index: the last valid one given.
  void setSelectedIndexes(const std::vector<std::int64_t>& selectedIndexes);
  const std::vector<std::int64_t>& getSelectedIndexes() const { return selected_; }
  // Selects index 0 when nothing is selected and there is a choice.
  void setChoices(std::vector<std::string> choices);
  const std::vector<std::string>& getChoices() const { return choices_; }
  // Calls the callback of each selected index that has one, with this subject.
  void selectChoice();
  void setCallbacks(std::vector<Callback> callbacks) { callbacks_ = std::move(callbacks); }
  void setCallbacks(Callback callback) { callbacks_ = {std::move(callback)}; }
  types::Map serializable() const override;

 protected:
  void reset_choices();

 private:
  std::vector<std::string> choices_;
  std::vector<std::int64_t> selected_;
  bool multi_value_ = true;
  std::vector<Callback> callbacks_;
};

class ProgressSubject : public virtual MessageSubject {
 public:
  // Seconds since the epoch, with fraction; replaceable for tests.
  using Clock = std::function<double()>;

  // Options: "end" (negative becomes 0), "percent", "state", "timeStarted", "timeSpend",
  // "timeLeft", "timeFired", "speed", "fireAlways" (true when not given).
  explicit ProgressSubject(std::string id, std::string type = {}, std::string title = {},
                           const types::Map& options = {}, Clock clock = nullptr);

  void reset() override;
  std::string_view getClass() const override { return "ProgressSubject"; }
  void setEndChangable(bool changable) { end_changable_ = changable; }
  void setEnd(std::int64_t end);
  void setState(std::int64_t state);
  void addToState(std::int64_t amount) { setState(state_ + amount); }
  std::int64_t getEnd() const { return end_; }
  std::int64_t getState() const { return state_; }
  double getPercent() const { return percent_; }
  double getTimeSpend() const { return time_spend_; }
  std::int64_t getTimeLeft() const { return time_left_; }
  std::int64_t getSpeed() const { return speed_; }
  types::Map serializable() const override;

 protected:
  void reset_progress();

 private:
  Clock clock_;
  std::int64_t end_ = 0;
  bool end_changable_ = true;
  double percent_ = 0;
  std::int64_t state_ = 0;
  double time_started_ = 0;
  double time_spend_ = 0;
  std::int64_t time_left_ = 0;
  std::int64_t time_fired_ = 0;
  std::int64_t speed_ = 0;
  bool fire_always_ = true;
};

// Observes a list of subjects.
class SubjectsObserver : public ChoiceObserver, public ProgressObserver {
 public:
  ~SubjectsObserver() override;
  // Detaches from the subjects held, takes the list, attaches to each and calls subjectsChanged.
  void setSubjects(std::vector<Subject*> subjects);
  void addSubject(Subject& subject);
  void removeSubject(Subject& subject);
  const std::vector<Subject*>& getSubjects() const { return subjects_; }
  virtual void subjectsChanged(const std::vector<Subject*>& /*subjects*/) {}

 private:
  std::vector<Subject*> subjects_;
};

// A progress and choice subject that mirrors the changes of the subjects it observes onto itself.
class MessageSubjectProxy : public ProgressSubject,
                            public ChoiceSubject,
                            public ProgressObserver,
                            public ChoiceObserver {
 public:
  explicit MessageSubjectProxy(std::string id, std::string type = {}, std::string title = {},
                               const types::Map& options = {}, Clock clock = nullptr);

  void reset() override { ProgressSubject::reset(); }
  std::string_view getClass() const override { return "MessageSubjectProxy"; }
  types::Map serializable() const override { return ProgressSubject::serializable(); }

  void messageChanged(MessageSubject& subject, const std::string& message) override;
  void selectedIndexesChanged(ChoiceSubject& subject, const std::vector<std::int64_t>& selected) override;
  void choicesChanged(ChoiceSubject& subject, const std::vector<std::string>& choices) override;
  void progressChanged(ProgressSubject& subject, std::int64_t state, double percent, double timeSpend,
                       std::int64_t timeLeft, std::int64_t speed) override;
  void endChanged(ProgressSubject& subject, std::int64_t end) override;
};

using ChoiceSubjectProxy = MessageSubjectProxy;
using ProgressSubjectProxy = MessageSubjectProxy;

}  // namespace kelm::legacy::util
