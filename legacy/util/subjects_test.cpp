/*
 * Tests the subjects mainly through what their observers receive. A Recorder turns notifications
 * into lines of text, so one comparison checks content, number and order; it is attached after
 * construction and therefore sees nothing of the constructors' work. ManualClock supplies the
 * time, so the whole-second limit on progress can be tested without waiting. Other tests cover the
 * selection rules, detaching during a call, the bookkeeping of SubjectsObserver and the mirroring
 * by a proxy.
 */
#include "legacy/util/subjects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Value;

// Records every notification as a line.
class Recorder : public ChoiceObserver, public ProgressObserver {
 public:
  std::vector<std::string> lines;

  void messageChanged(MessageSubject& s, const std::string& message) override {
    lines.push_back(s.getId() + " message " + message);
  }
  void selectedIndexesChanged(ChoiceSubject& s, const std::vector<std::int64_t>& selected) override {
    std::string line = s.getId() + " selected";
    for (const auto i : selected) line += " " + std::to_string(i);
    lines.push_back(line);
  }
  void choicesChanged(ChoiceSubject& s, const std::vector<std::string>& choices) override {
    lines.push_back(s.getId() + " choices " + std::to_string(choices.size()));
  }
  void progressChanged(ProgressSubject& s, std::int64_t state, double percent, double, std::int64_t,
                       std::int64_t) override {
    // The percentage is cut to a whole number; times and speed are left out of the line.
    lines.push_back(s.getId() + " progress " + std::to_string(state) + " " + std::to_string(static_cast<int>(percent)));
  }
  void endChanged(ProgressSubject& s, std::int64_t end) override {
    lines.push_back(s.getId() + " end " + std::to_string(end));
  }
};

// A clock the test moves by hand.
struct ManualClock {
  // With the fraction, rounding down matters: this counts as second 1000, and adding 1 moves on to
  // second 1001.
  double now = 1000.25;
  ProgressSubject::Clock clock() {
    // Captures the address of this object, so it must outlive the subjects using the clock; the
    // tests declare it first. Reading the time at the call lets later changes take effect.
    return [this] { return now; };
  }
};

TEST(ProgressSubjectTest, StateIsClampedAndAnnouncedAsPercent) {
  ManualClock time;
  ProgressSubject p("p", "", "", Map{{"end", 200}}, time.clock());
  Recorder r;
  p.attachObserver(r);
  // 50 of 200 is 25 percent; below, -3 is raised to 0 and 250 lowered to 200.
  p.setState(50);
  p.setState(-3);
  p.setState(250);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"p progress 50 25", "p progress 0 0", "p progress 200 100"}));
  EXPECT_EQ(p.getState(), 200);

  ProgressSubject zero("z", "", "", {}, time.clock());
  // Without an end option the end is 0, so 7 is lowered to 0 and the percentage is 0, not 100.
  zero.setState(7);
  EXPECT_EQ(zero.getState(), 0);
  EXPECT_EQ(zero.getPercent(), 0);
  EXPECT_EQ(ProgressSubject("n", "", "", Map{{"end", -5}}).getEnd(), 0);
}

TEST(ProgressSubjectTest, WithoutFireAlwaysOneAnnouncementPerSecond) {
  ManualClock time;
  ProgressSubject p("p", "", "", Map{{"end", 10}, {"fireAlways", false}}, time.clock());
  Recorder r;
  p.attachObserver(r);
  // Announced because no progress has been sent yet: the last announced second is still 0, not
  // 1000.
  p.setState(2);
  p.setState(3);   // same second: not announced
  p.setState(10);  // the end is always announced
  time.now += 1;
  p.setState(4);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"p progress 2 20", "p progress 10 100", "p progress 4 40"}));
  EXPECT_EQ(p.getState(), 4);
}

TEST(ProgressSubjectTest, EndChangesAndResets) {
  ManualClock time;
  ProgressSubject p("p", "t", "", Map{{"end", 10}, {"state", 5}}, time.clock());
  Recorder r;
  p.attachObserver(r);
  // The state 5 is announced against the new end, 5 of 20 or 25 percent, before the end itself.
  p.setEnd(20);
  p.setEndChangable(false);
  p.setEnd(40);
  EXPECT_EQ(p.getEnd(), 20);
  // A reset announces the end first and the progress second, the reverse of setEnd, and works
  // although the end is locked.
  p.reset();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"p progress 5 25", "p end 20", "p end 0", "p progress 0 0"}));
  EXPECT_EQ(p.serializable(), (Map{{"id", "p"}, {"type", "t"}, {"title", ""}, {"class", "ProgressSubject"},
                                   {"message", ""}, {"severity", 0}, {"end", 0}, {"state", 0}, {"percent", 0.0},
                                   {"timeSpend", 0.0}, {"timeLeft", 0}, {"speed", 0}}));
  EXPECT_EQ(p.text(), "<ProgressSubject type: t, id: p>");
}

TEST(ChoiceSubjectTest, SelectionFollowsMultiValue) {
  ChoiceSubject single("c", "", "", Map{{"choices", types::List{"a", "b", "c"}}});
  single.setSelectedIndexes({2, 0, 2, 9});
  // A true multiValue keeps the last valid index not selected at that moment.
  EXPECT_EQ(single.getSelectedIndexes(), (std::vector<std::int64_t>{2}));
  ChoiceSubject multi("c", "", "", Map{{"choices", types::List{"a", "b", "c"}}, {"multiValue", false}});
  multi.setSelectedIndexes({2, 0, 2, 9});
  EXPECT_EQ(multi.getSelectedIndexes(), (std::vector<std::int64_t>{2, 0}));

  ChoiceSubject fresh("f");
  Recorder r;
  fresh.attachObserver(r);
  // Index 0 is selected along with this call, yet the recorder gets only the choices line.
  fresh.setChoices({"x", "y"});
  EXPECT_EQ(fresh.getSelectedIndexes(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"f choices 2"}));

  int called = 0;
  // A single callback becomes the one for index 0.
  fresh.setCallbacks([&](ChoiceSubject&) { ++called; });
  fresh.setSelectedIndexes({1});
  fresh.selectChoice();  // index 1 has no callback
  EXPECT_EQ(called, 0);
  fresh.setSelectedIndexes({0});
  fresh.selectChoice();
  EXPECT_EQ(called, 1);
}

// Detaches itself at the first message it sees.
class OneShot : public MessageObserver {
 public:
  int seen = 0;
  void messageChanged(MessageSubject& subject, const std::string&) override {
    ++seen;
    subject.detachObserver(*this);
  }
};

TEST(MessageSubjectTest, ObserversMayDetachThemselvesWhileCalled) {
  MessageSubject m("m", "", "", Map{{"message", "start"}, {"severity", 2}});
  EXPECT_EQ(m.getMessage(), "start");
  OneShot once;
  Recorder r;
  // Attached before the recorder, so its removal shifts the list in the middle of the first round;
  // the recorder must still get that message.
  m.attachObserver(once);
  m.attachObserver(r);
  m.attachObserver(once);  // attached once only
  m.setMessage("one", 3);
  m.setMessage("two");
  EXPECT_EQ(once.seen, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"m message one", "m message two"}));
  EXPECT_EQ(m.getSeverity(), 0);
}

class CountingSubjects : public SubjectsObserver {
 public:
  int changes = 0;
  void subjectsChanged(const std::vector<Subject*>&) override { ++changes; }
};

TEST(SubjectsObserverTest, AddingTwiceAttachesOnce) {
  // Declared before the observer and so destroyed after it, because the observer's destructor
  // detaches from subjects it still holds.
  MessageSubject a("a");
  CountingSubjects observer;
  observer.addSubject(a);
  observer.addSubject(a);
  EXPECT_EQ(a.observers().size(), 1u);
  EXPECT_EQ(observer.changes, 2);
  observer.removeSubject(a);
  EXPECT_TRUE(a.observers().empty());
}

TEST(MessageSubjectProxyTest, MirrorsTheObservedSubject) {
  ManualClock time;
  ProgressSubject source("s", "", "", Map{{"end", 10}}, time.clock());
  MessageSubjectProxy proxy("x", "", "", {}, time.clock());
  Recorder r;
  proxy.attachObserver(r);
  source.attachObserver(proxy);
  source.setEnd(4);
  // The proxy works out 2 of 4, or 50 percent, itself.
  source.setState(2);
  source.setMessage("hi", 1);
  EXPECT_EQ(proxy.getEnd(), 4);
  EXPECT_EQ(proxy.getState(), 2);
  EXPECT_EQ(proxy.getSeverity(), 1);
  // The source's setEnd announces its state first, then the end; the proxy's own setEnd does too.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"x progress 0 0", "x progress 0 0", "x end 4", "x progress 2 50",
                                               "x message hi"}));
  // The map is built by ProgressSubject, but the virtual getClass still supplies the proxy's own
  // name.
  EXPECT_EQ(proxy.serializable().at("class"), Value("MessageSubjectProxy"));
}

}  // namespace
}  // namespace kelm::legacy::util
