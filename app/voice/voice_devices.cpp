/*
 * Keeps the microphone and speaker lists, applies the user's choice to the room transport and
 * follows devices as they come, go or move. Refreshes, choices and watch signals become jobs that
 * drain() runs one after another, so two of them do not interleave at their waits;
 * resolveRoomDevices() runs directly instead. Per side, the chosen id is the saved device in force
 * (empty on the system default), the active id is what the transport was last given, and the place
 * is that id's index in the list. deviceChange() compares fresh values with these three to decide
 * whether to switch.
 */
#include "app/voice/voice_devices.h"

#include <QPointer>

#include <algorithm>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "base/completion.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

// Delay before a device change is looked at once more, for a system default that may settle later
// than the lists.
constexpr std::int64_t kSecondLookMs = 500;

// Keeps repeated ids and the lister's order, because places are indexes into this raw list; only
// the menus use the list without repeats.
std::vector<QString> idsOf(const std::vector<AudioDevice>& devices) {
  std::vector<QString> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) {
    ids.push_back(d.deviceId);
  }
  return ids;
}

// The first entry of each id wins and the order stays: ids a, b, a give a, b.
std::vector<AudioDevice> withoutRepeats(const std::vector<AudioDevice>& devices) {
  std::vector<AudioDevice> out;
  for (const auto& d : devices) {
    if (std::none_of(out.begin(), out.end(), [&](const AudioDevice& o) { return o.deviceId == d.deviceId; })) {
      out.push_back(d);
    }
  }
  return out;
}

// Empty both for no id and for an id that is not listed, so callers cannot tell the two apart.
std::optional<std::size_t> placeOf(const std::vector<QString>& ids, const std::optional<QString>& id) {
  if (!id) {
    return std::nullopt;
  }
  const auto it = std::find(ids.begin(), ids.end(), *id);
  if (it == ids.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - ids.begin());
}

// One side's list for a room; a failure gives none, with a warning when a device was saved for it.
QCoro::Task<std::optional<std::vector<AudioDevice>>> listOf(LiveKitAudioDevices* lister, bool input, bool saved) {
  try {
    if (!lister) {
      // Thrown into the catch below, so a null lister ends like a failed read: a warning if a
      // device was saved, and no list.
      throw std::runtime_error("no device lister");
    }
    auto listing = input ? lister->inputs() : lister->outputs();
    auto list = co_await std::move(listing);
    co_return list;
  } catch (...) {
    if (saved) {
      log().warning(QString::fromLatin1(input ? "microphone" : "speaker") +
                    QStringLiteral(" list failed, using the system default: ") +
                    exceptionTypeName(std::current_exception()));
    }
  }
  co_return std::nullopt;
}

}  // namespace

// One waiting piece of work; `done` is completed after the body ends, even when it threw, so the
// caller of queue() resumes without seeing the error.
struct VoiceDevices::QueuedJob {
  QString label;
  Job body;
  base::Completion<> done;
};

VoiceDevices::VoiceDevices(VoiceDevicesDeps deps, LiveKitTransport& transport, base::Timers& timers, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), transport_(transport), recheckTimer_(timers) {}

VoiceDevices::~VoiceDevices() {
  disconnect(watch_);
}

// Jobs already queued still run, but their bodies see `closed_` and return early, so their waiters
// are released.
void VoiceDevices::close() {
  closed_ = true;
  disconnect(watch_);
  recheckTimer_.cancel();
}

LiveKitAudioDevices* VoiceDevices::lister() {
  if (!lister_ && deps_.newDevices) {
    lister_ = deps_.newDevices();
  }
  return lister_.get();
}

// Finishes when the job has run. A job body must not await queue() itself: drain() would be
// waiting for that body while the new job waits for drain().
QCoro::Task<void> VoiceDevices::queue(QString label, Job body) {
  auto job = std::make_shared<QueuedJob>();
  job->label = std::move(label);
  job->body = std::move(body);
  jobs_.push_back(job);
  if (!queueRunning_) {
    // Jobs start on a later turn, as a chained future would: a choice made right after another
    // is stored before the first job looks at the settings.
    queueRunning_ = true;
    QMetaObject::invokeMethod(
        this, [this] { detachTask(drain(), log(), QStringLiteral("device queue")); }, Qt::QueuedConnection);
  }
  const base::Completion<> done = job->done;
  co_await done;
}

QCoro::Task<void> VoiceDevices::drain() {
  QPointer<VoiceDevices> guard(this);
  // Jobs added while another one runs are picked up by this loop. The guard is tested first
  // because a job may outlast the object, and `jobs_` goes with it.
  while (guard && !jobs_.empty()) {
    const auto job = jobs_.front();
    jobs_.pop_front();
    try {
      auto running = job->body();
      co_await std::move(running);
    } catch (...) {
      log().warning(job->label + QStringLiteral(" failed: ") + exceptionTypeName(std::current_exception()));
    }
    // Touches only the local shared pointer, so it works even if the object was destroyed during
    // the job.
    job->done.complete();
  }
  if (guard) {
    queueRunning_ = false;
  }
}

void VoiceDevices::startWatch() {
  // A live `watch_` makes repeated calls harmless: one signal must not queue two jobs.
  if (closed_ || watch_ || !lister()) {
    return;
  }
  watch_ = connect(lister_.get(), &LiveKitAudioDevices::changed, this, [this] {
    detachTask(queue(QStringLiteral("device change"), [this] { return deviceChange(false); }), log(),
               QStringLiteral("device change"));
  });
}

QCoro::Task<void> VoiceDevices::refresh() {
  if (closed_) {
    co_return;
  }
  // The watch starts before the read, so a change that arrives during the read queues a job behind
  // it.
  startWatch();
  auto queued = queue(QStringLiteral("device list read"), [this] { return readListsJob(); });
  co_await std::move(queued);
}

QCoro::Task<void> VoiceDevices::readListsJob() {
  auto reading = readLists();
  co_await std::move(reading);
}

// True only when both lists were read and stored. Nothing is stored until both reads succeed, so a
// failure keeps the previous ids, devices and labels together.
QCoro::Task<bool> VoiceDevices::readLists() {
  if (closed_) {
    co_return false;
  }
  QPointer<VoiceDevices> guard(this);
  if (deps_.readCameras) {
    auto cameraReading = deps_.readCameras();
    co_await std::move(cameraReading);
    if (!guard || closed_) {
      co_return false;
    }
  }
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  try {
    auto* lister = this->lister();
    if (!lister) {
      throw std::runtime_error("no device lister");
    }
    auto readingInputs = lister->inputs();
    auto readIn = co_await std::move(readingInputs);
    inputs = std::move(readIn);
    if (!guard || closed_) {
      co_return false;
    }
    auto readingOutputs = lister->outputs();
    auto readOut = co_await std::move(readingOutputs);
    outputs = std::move(readOut);
  } catch (...) {
    log().warning(QStringLiteral("device lists failed: ") + exceptionTypeName(std::current_exception()));
    if (guard && !closed_) {
      deps_.notify();
    }
    co_return false;
  }
  if (!guard || closed_) {
    co_return false;
  }
  inputIds_ = idsOf(inputs);
  outputIds_ = idsOf(outputs);
  inputDevices_ = withoutRepeats(inputs);
  outputDevices_ = withoutRepeats(outputs);
  // Names outlive their devices here: an unplugged microphone can still be shown by name, and an
  // empty label does not wipe a known one.
  for (const auto& d : inputs) {
    if (!d.label.isEmpty()) {
      inputLabels_[d.deviceId] = d.label;
    }
  }
  for (const auto& d : outputs) {
    if (!d.label.isEmpty()) {
      outputLabels_[d.deviceId] = d.label;
    }
  }
  listsRead_ = true;
  deps_.notify();
  co_return true;
}

QCoro::Task<std::optional<QString>> VoiceDevices::resolveDefault(bool input) {
  const auto& lookup = input ? deps_.defaultInput : deps_.defaultOutput;
  if (!lookup) {
    co_return std::nullopt;
  }
  auto asking = lookup();
  auto id = co_await std::move(asking);
  co_return id;
}

// Brings the room in line with the devices now present. Outside a call it only refreshes the
// lists. The saved device comes first, then the system default, then the current device if the
// default could not be read.
QCoro::Task<void> VoiceDevices::deviceChange(bool secondLook) {
  QPointer<VoiceDevices> guard(this);
  // Copied before the read, because readLists() overwrites both members.
  const auto oldInputs = inputIds_;
  const auto oldOutputs = outputIds_;
  auto reading = readLists();
  const bool read = co_await std::move(reading);
  if (!guard || !read || closed_ || !deps_.inCall()) {
    co_return;
  }
  const bool listsChanged = oldInputs != inputIds_ || oldOutputs != outputIds_;
  const auto s = settings();
  const auto savedIn = pickDevice(inputDevices_, s->inputDevice).second;
  const auto savedOut = pickDevice(outputDevices_, s->outputDevice).second;

  auto resolvedIn = savedIn;
  if (!resolvedIn) {
    auto asking = resolveDefault(true);
    const std::optional<QString> looked = co_await std::move(asking);
    resolvedIn = looked;
    if (!guard || closed_) {
      co_return;
    }
  }
  auto resolvedOut = savedOut;
  if (!resolvedOut) {
    auto asking = resolveDefault(false);
    const std::optional<QString> looked = co_await std::move(asking);
    resolvedOut = looked;
    if (!guard || closed_) {
      co_return;
    }
  }
  const bool inNotRead = !savedIn && !resolvedIn;
  const bool outNotRead = !savedOut && !resolvedOut;
  // An unreadable default is no reason to switch. With ids a, b, active b and no answer from the
  // lookup, b is kept and a second look is scheduled; if b were no longer listed, the id would
  // stay empty and be selected as such.
  if (inNotRead && placeOf(inputIds_, activeInput_)) {
    resolvedIn = activeInput_;
    log().info(QStringLiteral("default microphone not read, keeping the current device"));
  }
  if (outNotRead && placeOf(outputIds_, activeOutput_)) {
    resolvedOut = activeOutput_;
    log().info(QStringLiteral("default speaker not read, keeping the current device"));
  }
  // True when a side that follows the default still resolves to its current device. Together with
  // a changed list it hints that the default may not have caught up yet.
  const bool defaultUnchanged = (!savedIn && resolvedIn == activeInput_) || (!savedOut && resolvedOut == activeOutput_);

  // Same device as before, so only its position matters: when ids a, b become b, the active b
  // moves from place 1 to 0 and is selected again. A device that is not listed has no place and is
  // left alone.
  if (savedIn == chosenInput_ && resolvedIn == activeInput_) {
    const auto place = placeOf(inputIds_, resolvedIn);
    if (place && place != inputPlace_) {
      log().info(QStringLiteral("microphone moved in the device list, selecting it again"));
      auto selecting = selectInput(resolvedIn);
      co_await std::move(selecting);
    }
  } else {
    if (savedIn == chosenInput_) {
      log().info(QStringLiteral("system default microphone changed, using it"));
    } else if (!savedIn) {
      log().info(QStringLiteral("microphone gone, using the system default"));
    } else {
      log().info(QStringLiteral("saved microphone back, using it"));
    }
    // Recorded apart from the active id, since both can change separately: if the saved device
    // returns and happens to be the default in use, the active id is equal but the chosen one goes
    // from empty to that id.
    chosenInput_ = savedIn;
    auto selecting = selectInput(resolvedIn);
    co_await std::move(selecting);
  }
  if (!guard || closed_) {
    co_return;
  }
  if (savedOut == chosenOutput_ && resolvedOut == activeOutput_) {
    const auto place = placeOf(outputIds_, resolvedOut);
    if (place && place != outputPlace_) {
      log().info(QStringLiteral("speaker moved in the device list, selecting it again"));
      auto selecting = selectOutput(resolvedOut);
      co_await std::move(selecting);
    }
  } else {
    if (savedOut == chosenOutput_) {
      log().info(QStringLiteral("system default speaker changed, using it"));
    } else if (!savedOut) {
      log().info(QStringLiteral("speaker gone, using the system default"));
    } else {
      log().info(QStringLiteral("saved speaker back, using it"));
    }
    chosenOutput_ = savedOut;
    auto selecting = selectOutput(resolvedOut);
    co_await std::move(selecting);
  }
  // A second look ends here and does not arm another, so one signal leads to at most one repeat.
  if (!guard || closed_ || secondLook) {
    co_return;
  }
  // Example: a headset h joins the list a while the default still reads a. Nothing is switched
  // now; 500 ms later the default may read h, and that pass selects it.
  if ((listsChanged && defaultUnchanged) || inNotRead || outNotRead) {
    recheckTimer_.start(kSecondLookMs, [this] {
      if (!closed_) {
        // The timer queues the pass instead of running it, which keeps it in order with choices
        // made meanwhile.
        detachTask(queue(QStringLiteral("device change"), [this] { return deviceChange(true); }), log(),
                   QStringLiteral("device change"));
      }
    });
  }
}

// Works out the ids the room connects with and records them as the baseline for later device
// changes. The members are written only after the last wait, so closing midway returns empty
// devices and changes nothing.
QCoro::Task<RoomDevices> VoiceDevices::resolveRoomDevices() {
  QPointer<VoiceDevices> guard(this);
  const auto s = settings();
  const auto savedIn = s->inputDevice;
  const auto savedOut = s->outputDevice;
  auto* lister = this->lister();
  auto listingInputs = listOf(lister, true, savedIn.has_value());
  const auto inputs = co_await std::move(listingInputs);
  if (!guard || closed_) {
    co_return RoomDevices{};
  }
  auto listingOutputs = listOf(lister, false, savedOut.has_value());
  const auto outputs = co_await std::move(listingOutputs);
  if (!guard || closed_) {
    co_return RoomDevices{};
  }
  // Gives no id when nothing is saved or the list could not be read, so a failed list leads to the
  // system default even with a saved device.
  auto pick = [&](bool input) -> std::optional<QString> {
    const auto& saved = input ? savedIn : savedOut;
    const auto& list = input ? inputs : outputs;
    if (!saved || !list) {
      return std::nullopt;
    }
    const auto [missing, id] = pickDevice(*list, saved);
    if (missing) {
      QString line = QStringLiteral("saved %1 not connected (%2 listed")
                         .arg(QString::fromLatin1(input ? "microphone" : "speaker"))
                         .arg(list->size());
      const auto note = lister_
                            ? lister_->listNote(input ? QStringLiteral("audioinput") : QStringLiteral("audiooutput"))
                            : std::nullopt;
      if (note) {
        line += QStringLiteral("; ") + *note;
      }
      log().info(line + QStringLiteral("), using the system default"));
    }
    return id;
  };
  const auto pickedIn = pick(true);
  const auto pickedOut = pick(false);
  auto resolvedIn = pickedIn;
  if (!resolvedIn) {
    auto asking = resolveDefault(true);
    const std::optional<QString> looked = co_await std::move(asking);
    resolvedIn = looked;
  }
  auto resolvedOut = pickedOut;
  if (!resolvedOut) {
    auto asking = resolveDefault(false);
    const std::optional<QString> looked = co_await std::move(asking);
    resolvedOut = looked;
  }
  if (!guard || closed_) {
    co_return RoomDevices{};
  }
  // A failed list leaves the earlier ids standing, and the places below are then looked up in
  // those.
  if (inputs) {
    inputIds_ = idsOf(*inputs);
  }
  if (outputs) {
    outputIds_ = idsOf(*outputs);
  }
  // With nothing saved, ids a, b and system default b, the chosen id is empty, the active id is b
  // and its place is 1.
  chosenInput_ = pickedIn;
  chosenOutput_ = pickedOut;
  activeInput_ = resolvedIn;
  activeOutput_ = resolvedOut;
  inputPlace_ = placeOf(inputIds_, activeInput_);
  outputPlace_ = placeOf(outputIds_, activeOutput_);
  co_return RoomDevices{resolvedIn, resolvedOut};
}

QCoro::Task<void> VoiceDevices::setInput(std::optional<QString> deviceId) {
  const auto s = settings();
  if (closed_ || deviceId == s->inputDevice) {
    co_return;
  }
  // Stored and announced before the job is queued: choose() compares its id with the settings and
  // drops it if they differ.
  deps_.store(s->copyWith({.inputDevice = deviceId}));
  deps_.notify();
  auto queued = queue(QStringLiteral("microphone choice"), [this, deviceId] { return choose(true, deviceId); });
  co_await std::move(queued);
}

QCoro::Task<void> VoiceDevices::setOutput(std::optional<QString> deviceId) {
  const auto s = settings();
  if (closed_ || deviceId == s->outputDevice) {
    co_return;
  }
  deps_.store(s->copyWith({.outputDevice = deviceId}));
  deps_.notify();
  auto queued = queue(QStringLiteral("speaker choice"), [this, deviceId] { return choose(false, deviceId); });
  co_await std::move(queued);
}

QCoro::Task<void> VoiceDevices::choose(bool input, std::optional<QString> deviceId) {
  const auto s = settings();
  // Skips a choice that was overtaken: picking a and then b at once queues two jobs, the first
  // finds b in the settings and returns, and only b is selected.
  if (closed_ || (input ? s->inputDevice : s->outputDevice) != deviceId) {
    co_return;
  }
  QPointer<VoiceDevices> guard(this);
  (input ? chosenInput_ : chosenOutput_) = deviceId;
  auto resolved = deviceId;
  // Choosing no device means the system default, which is looked up now so that the active id
  // names a real device where possible.
  if (!resolved) {
    auto asking = resolveDefault(input);
    const std::optional<QString> looked = co_await std::move(asking);
    resolved = looked;
    if (!guard || closed_) {
      co_return;
    }
  }
  auto selecting = input ? selectInput(resolved) : selectOutput(resolved);
  co_await std::move(selecting);
}

QCoro::Task<void> VoiceDevices::selectMicrophoneAgain() {
  // The active id is read when the job starts, not when it is queued, so a switch waiting ahead of
  // it is respected.
  auto queued = queue(QStringLiteral("microphone selected again"), [this] { return selectInput(activeInput_); });
  co_await std::move(queued);
}

QCoro::Task<void> VoiceDevices::selectInput(std::optional<QString> id) {
  if (closed_) {
    co_return;
  }
  // The hook has to run before the transport call, while the microphone is still on the old
  // device.
  if (deps_.inputMoving) {
    deps_.inputMoving(id);
  }
  // Id and place are set before the wait and stay even if the switch fails, which is only logged.
  // Later device changes therefore compare with the requested device, not with a confirmed one.
  activeInput_ = id;
  inputPlace_ = placeOf(inputIds_, id);
  try {
    auto switching = transport_.setInputDevice(id);
    co_await std::move(switching);
  } catch (...) {
    log().warning(QStringLiteral("microphone switch failed: ") + exceptionTypeName(std::current_exception()));
  }
}

QCoro::Task<void> VoiceDevices::selectOutput(std::optional<QString> id) {
  if (closed_) {
    co_return;
  }
  // Same order as for the microphone, but without a hook.
  activeOutput_ = id;
  outputPlace_ = placeOf(outputIds_, id);
  try {
    auto switching = transport_.setOutputDevice(id);
    co_await std::move(switching);
  } catch (...) {
    log().warning(QStringLiteral("speaker switch failed: ") + exceptionTypeName(std::current_exception()));
  }
}

DeviceMenu deviceMenuOf(const std::vector<AudioDevice>& devices, const std::optional<QString>& saved,
                        const std::map<QString, QString>& labels, bool listsRead) {
  DeviceMenu menu{devices, saved, std::nullopt};
  // The extra line appears only for a saved device that is not among the listed ones. It uses the
  // last known label, or the raw id if there is none. Before the first successful read, absence
  // proves nothing, so the text then shows the label without calling the device missing.
  if (saved && pickDevice(devices, saved).first) {
    const auto it = labels.find(*saved);
    const QString label = it != labels.end() ? it->second : *saved;
    menu.missing = listsRead ? UserLine::bound(TextKey::missingDeviceLabel, label)
                             : UserLine::bound(TextKey::deviceLabelOnlyText, label);
  }
  return menu;
}

DeviceMenu VoiceDevices::inputMenu() const {
  return deviceMenuOf(inputDevices_, settings()->inputDevice, inputLabels_, listsRead_);
}

DeviceMenu VoiceDevices::outputMenu() const {
  return deviceMenuOf(outputDevices_, settings()->outputDevice, outputLabels_, listsRead_);
}

// Unlike the menu, this does not fall back to the raw id: it is empty when nothing is saved or no
// label was ever read for the saved id.
std::optional<QString> VoiceDevices::inputLabel() const {
  const auto saved = settings()->inputDevice;
  if (!saved) {
    return std::nullopt;
  }
  const auto it = inputLabels_.find(*saved);
  if (it == inputLabels_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace tovrin::app
