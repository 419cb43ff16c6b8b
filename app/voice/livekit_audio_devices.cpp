/*
 * Lists microphones and speakers from one of two sources: a function that answers with a loosely
 * typed map, or the sound server's device object. The function is preferred when it is set, and
 * only the sound server path emits changed. A failing sound server makes the read throw, while
 * malformed parts of a map are skipped. Reading the map also updates a note for each kind that
 * tells whether a fallback list was used. pickDevice then checks a saved choice against a list.
 */
#include "app/voice/livekit_audio_devices.h"

#include <QMetaObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <stdexcept>

#include "room/audio/audio_devices.h"

namespace tovrin::app {

namespace {

class DeviceListFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool isInteger(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return true;
    default:
      return false;
  }
}

QString textOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) {
    return {};
  }
  return value.toString();
}

std::vector<AudioDevice> converted(const std::vector<room::audio::AudioDevice>& list) {
  std::vector<AudioDevice> out;
  for (const auto& d : list) {
    // Entries without an id are left out, as in sourcesOfKind, since a device is found again by
    // its id alone.
    if (!d.deviceId.empty()) {
      out.push_back({QString::fromStdString(d.deviceId), QString::fromStdString(d.label)});
    }
  }
  return out;
}

}  // namespace

LiveKitAudioDevices::LiveKitAudioDevices() = default;

LiveKitAudioDevices::LiveKitAudioDevices(std::shared_ptr<room::audio::AudioDevices> hardware, QObject* parent)
    : QObject(parent), hardware_(std::move(hardware)) {
  if (hardware_) {
    // The listener runs on the sound server's thread: hand the change to the event loop.
    QPointer<LiveKitAudioDevices> self(this);
    hardware_->setListener([self](room::audio::AudioDevices::Change) {
      QMetaObject::invokeMethod(
          self.data(),
          [self] {
            if (self) {
              emit self->changed();
            }
          },
          Qt::QueuedConnection);
    });
  }
}

LiveKitAudioDevices::LiveKitAudioDevices(ReadSources readSources, QObject* parent)
    : QObject(parent), readSources_(std::move(readSources)) {}

LiveKitAudioDevices::~LiveKitAudioDevices() {
  if (hardware_) {
    // The device object is shared and can outlive this one, so it must not keep a listener that
    // belongs here.
    hardware_->setListener({});
  }
}

QCoro::Task<std::vector<AudioDevice>> LiveKitAudioDevices::inputs() {
  return readKind(QStringLiteral("audioinput"));
}

QCoro::Task<std::vector<AudioDevice>> LiveKitAudioDevices::outputs() {
  return readKind(QStringLiteral("audiooutput"));
}

// The kind is taken by value because this is a coroutine: the callers pass a temporary, and a
// reference to it would dangle after the co_await.
QCoro::Task<std::vector<AudioDevice>> LiveKitAudioDevices::readKind(QString kind) {
  if (readSources_) {
    auto task = readSources_();
    const QVariant answer = co_await std::move(task);
    co_return sourcesOfKind(answer, kind, listNotes_);
  }
  if (!hardware_) {
    // Thrown inside the coroutine, so the caller meets it when awaiting the task, not when calling
    // inputs or outputs.
    throw DeviceListFailure("no sound server");
  }
  auto list = kind == QLatin1String("audioinput") ? hardware_->inputs() : hardware_->outputs();
  if (!list.ok()) {
    throw DeviceListFailure(list.error().message);
  }
  co_return converted(list.value());
}

std::optional<QString> LiveKitAudioDevices::listNote(const QString& kind) const {
  const auto it = listNotes_.find(kind);
  if (it == listNotes_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<AudioDevice> sourcesOfKind(const QVariant& answer, const QString& kind, std::map<QString, QString>& notes) {
  // An answer of another type is read as an empty map, which gives no devices and clears the note.
  const QVariantMap map = answer.typeId() == QMetaType::QVariantMap ? answer.toMap() : QVariantMap{};
  const QVariant fallback = map.value(QStringLiteral("tovrinListFallback"));
  bool noted = false;
  if (fallback.typeId() == QMetaType::QVariantMap) {
    const QVariant entry = fallback.toMap().value(kind);
    if (entry.typeId() == QMetaType::QVariantMap) {
      const auto fields = entry.toMap();
      const QVariant count = fields.value(QStringLiteral("moduleCount"));
      const QVariant com = fields.value(QStringLiteral("com"));
      // Both numbers are needed for a note. If either is missing or not an integer, the note of an
      // earlier read is removed below, so a note always describes the latest answer for its kind.
      if (isInteger(count) && isInteger(com)) {
        notes[kind] = QStringLiteral("module list %1, endpoint list COM %2")
                          .arg(count.toLongLong())
                          .arg(comHex(com.toLongLong()));
        noted = true;
      }
    }
  }
  if (!noted) {
    notes.erase(kind);
  }
  std::vector<AudioDevice> out;
  const QVariant sources = map.value(QStringLiteral("sources"));
  // The note has been updated by now, so it holds even when the answer carries no list.
  if (sources.typeId() != QMetaType::QVariantList) {
    return out;
  }
  for (const QVariant& item : sources.toList()) {
    if (item.typeId() != QMetaType::QVariantMap) {
      continue;
    }
    const auto fields = item.toMap();
    if (textOf(fields.value(QStringLiteral("kind"))) != kind) {
      continue;
    }
    const QString id = textOf(fields.value(QStringLiteral("deviceId")));
    if (id.isEmpty()) {
      continue;
    }
    out.push_back({id, textOf(fields.value(QStringLiteral("label")))});
  }
  return out;
}

// The first value tells that a saved device is gone, the second is the id to use. Nothing saved
// gives false and none, a saved device in the list gives false and its id, and a missing one gives
// true and none. An empty list therefore reports any saved device as gone.
std::pair<bool, std::optional<QString>> pickDevice(const std::vector<AudioDevice>& devices,
                                                   const std::optional<QString>& saved) {
  if (!saved) {
    return {false, std::nullopt};
  }
  for (const auto& d : devices) {
    if (d.deviceId == *saved) {
      return {false, saved};
    }
  }
  return {true, std::nullopt};
}

QString comHex(qint64 value) {
  // Keeps the low 32 bits, so a negative code prints as eight digits instead of sixteen: -1
  // becomes 0xffffffff and 5 becomes 0x00000005.
  const auto low = static_cast<quint32>(static_cast<quint64>(value) & 0xffffffffu);
  return QStringLiteral("0x%1").arg(low, 8, 16, QLatin1Char('0'));
}

}  // namespace tovrin::app
