#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovrin::room::audio {
class AudioDevices;
}

namespace tovrin::app {

/// A microphone, speaker or camera: the id by which the media side addresses it (the sound
/// server's name), and its description, which may be empty.
struct AudioDevice {
  QString deviceId;
  QString label;
  bool operator==(const AudioDevice&) const = default;
};

/// Lists microphones and speakers. The general form reads the sound server; the plug-in form
/// reads a source list answer ({"sources": [{kind, deviceId, label}], "tovrinListFallback"}).
/// Event-loop thread only; `changed` is emitted on the event loop for every device-list change.
class LiveKitAudioDevices : public QObject {
  Q_OBJECT
 public:
  using ReadSources = std::function<QCoro::Task<QVariant>()>;

  /// The general form; `hardware` may be null (then lists fail and nothing changes).
  explicit LiveKitAudioDevices(std::shared_ptr<room::audio::AudioDevices> hardware, QObject* parent = nullptr);
  /// The plug-in form.
  explicit LiveKitAudioDevices(ReadSources readSources, QObject* parent = nullptr);
  ~LiveKitAudioDevices() override;

  /// Fail with the sound server's error.
  virtual QCoro::Task<std::vector<AudioDevice>> inputs();
  virtual QCoro::Task<std::vector<AudioDevice>> outputs();
  /// Why the plug-in listed the kind ("audioinput", "audiooutput") as it did; none without a note.
  std::optional<QString> listNote(const QString& kind) const;

 signals:
  void changed();

 protected:
  LiveKitAudioDevices();

 private:
  QCoro::Task<std::vector<AudioDevice>> readKind(QString kind);

  std::shared_ptr<room::audio::AudioDevices> hardware_;
  ReadSources readSources_;
  std::map<QString, QString> listNotes_;
};

/// The devices of one kind in a plug-in answer; stores or removes the kind's note in `notes`.
std::vector<AudioDevice> sourcesOfKind(const QVariant& answer, const QString& kind, std::map<QString, QString>& notes);

/// (missing, id): (false, none) with nothing saved; (false, saved) when listed; (true, none) else.
std::pair<bool, std::optional<QString>> pickDevice(const std::vector<AudioDevice>& devices,
                                                   const std::optional<QString>& saved);

/// "0x" and the low 32 bits in eight lower-case hexadecimal digits.
QString comHex(qint64 value);

}  // namespace tovrin::app
