/*
 * Packs a voice session and its optional stream controllers into a ShellVoice, a set of closures
 * that the shell calls when it builds. The closures hold guarded pointers and check them on each
 * run, so one that is called after its controller has gone does nothing or gives an empty result.
 * World and texts come through getter functions and are fetched at the time of the call. Reading
 * goes through `panel`, `pane` and the small queries, commands go back through `actions`, and
 * `follow` connects the controllers' change signals that tell the shell to read again.
 */
#include "app/ui/shell/shell_voice.h"

#include <map>

#include "app/controller/session_services.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/platform/capabilities.h"
#include "app/stream/live.h"
#include "app/stream/watch.h"
#include "app/ui/stream/go_live_dialog.h"
#include "app/ui/stream/live_strip.h"
#include "app/ui/widgets/health_line.h"
#include "app/voice/health_watch.h"
#include "app/voice/voice_controls.h"

namespace tovrin::app {
namespace {

const Logger kLog("shell");

// The go-live dialog keeps a reference to its texts for as long as it is open: one table per
// language that lives for the run.
const AppLocalizations& lasting(const std::shared_ptr<const AppLocalizations>& texts) {
  static std::map<QString, std::shared_ptr<const AppLocalizations>> kept;
  // Indexing inserts an empty pointer for a new language, which is then filled. The first table
  // seen for a language code stays; later ones with the same code are ignored, so references
  // handed out earlier remain valid.
  auto& slot = kept[texts->localeCode()];
  if (!slot) {
    slot = texts;
  }
  return *slot;
}

// Unlike channelName, this accepts voice channels only. A rejoin offer for a channel that was
// deleted therefore yields no name.
std::optional<QString> voiceChannelName(const World& world, qint64 id) {
  for (const auto& c : world.channels) {
    if (c.id == id && c.kind == ChannelKind::voice) {
      return c.name;
    }
  }
  return std::nullopt;
}

std::optional<QString> channelName(const World& world, qint64 id) {
  for (const auto& c : world.channels) {
    if (c.id == id) {
      return c.name;
    }
  }
  return std::nullopt;
}

VoiceWatchRow::Control controlOf(ControlState state) {
  switch (state) {
    case ControlState::granted:
      return VoiceWatchRow::Control::granted;
    case ControlState::controlling:
      return VoiceWatchRow::Control::controlling;
    // The remaining control states look the same to the panel's row.
    default:
      return VoiceWatchRow::Control::none;
  }
}

/// The others in my call's room, in the room's order, by their display names.
QStringList othersInCall(const World& world, std::optional<std::int64_t> channel) {
  QStringList out;
  if (!channel) {
    return out;
  }
  const auto room = world.rooms.value(*channel);
  if (!room) {
    return out;
  }
  for (qint64 member : room->members) {
    // Without a known own user nobody is left out.
    if (!world.me || member != world.me->id) {
      out << world.nameOf(member);
    }
  }
  return out;
}

/// The watch whose streamer the row names; rows carry display names.
std::optional<qint64> streamerNamed(const WatchController& watch, const World& world, const QString& name) {
  // One local copy, so that begin and end belong to the same container. If two streamers share a
  // display name, the first in iteration order wins; a name that changed since the row was drawn
  // finds nothing.
  const auto all = watch.watching();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (world.nameOf(it.key()) == name) {
      return it.key();
    }
  }
  return std::nullopt;
}

QWidget* healthLineOf(VoiceControls& voice, UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts,
                      bool touch, QWidget* parent) {
  // The widget built below may outlive the health watch, so its handlers capture this guarded
  // pointer and test it again when they run.
  QPointer<HealthWatch> watch = voice.healthWatch();
  if (!watch) {
    return nullptr;
  }
  const auto line = watch->line();
  if (!line) {
    return nullptr;
  }
  HealthLineInputs in = healthLineInputsOf(*line, std::move(texts));
  in.touch = touch;
  in.onFix = [watch] {
    if (watch) {
      detachTask(watch->fix(), kLog, QStringLiteral("health fix"));
    }
  };
  in.onAlt = [watch] {
    if (watch) {
      detachTask(watch->alt(), kLog, QStringLiteral("health alternative"));
    }
  };
  in.onUndo = [watch] {
    if (watch) {
      detachTask(watch->undo(), kLog, QStringLiteral("health undo"));
    }
  };
  in.onDismiss = [watch] {
    if (watch) {
      watch->dismiss();
    }
  };
  return new HealthLine(metrics, std::move(in), parent);
}

}  // namespace

ShellVoice shellVoiceOf(VoiceControls& session, SessionStreams* streams, UiMetrics& metrics,
                        std::function<WorldPtr()> world, std::function<std::shared_ptr<const AppLocalizations>()> texts,
                        std::function<void(const StreamSettings&)> setStreamSettings, QPointer<QWidget> dialogs) {
  QPointer<VoiceControls> voice(&session);
  QPointer<LiveController> live = streams ? &streams->live() : nullptr;
  QPointer<WatchController> watch = streams ? &streams->watch() : nullptr;
  // Remembers that a stream session was given, which a null `watch` can no longer tell once the
  // controller has been destroyed.
  const bool withStreams = streams != nullptr;
  // Kept as a bare pointer in the actions, so the metrics must outlive the returned ShellVoice and
  // the actions made from it.
  UiMetrics* m = &metrics;

  ShellVoice out;
  out.source = &session;
  out.follow = [voice, live, watch](QObject* context, std::function<void()> changed) {
    if (voice) {
      // `context` as the receiver ties the three connections to its life: deleting it ends them
      // together.
      QObject::connect(voice.data(), &VoiceControls::changed, context, changed);
    }
    if (live) {
      QObject::connect(live.data(), &LiveController::changed, context, changed);
    }
    if (watch) {
      QObject::connect(watch.data(), &WatchController::changed, context, changed);
    }
  };

  out.panel = [voice, live, watch, withStreams, world, texts]() -> VoicePanelModel {
    VoicePanelModel model;
    if (!voice) {
      return model;
    }
    const CallController& call = voice->call();
    // Texts and world are taken once, so that the whole model describes one state. Both are
    // dereferenced without a check, so the getters must not return null.
    const auto t = texts();
    const WorldPtr w = world();
    model.status = VoiceStatusInput::of(call, voice->pttKeyLabel(*t), voice->pttUnavailable().has_value());
    model.notice = voice->notice();
    if (const auto offer = voice->rejoinOffer()) {
      model.rejoinChannel = voiceChannelName(*w, *offer);
    }
    if (call.channel()) {
      model.channelName = channelName(*w, *call.channel());
    }
    model.cameraOn = call.cameraOn();
    model.cameraCount = cameraCount(call);
    if (HealthWatch* health = voice->healthWatch()) {
      if (const auto line = health->line()) {
        // Joins the parts of the health line into one string. A missing label leaves its place
        // empty: text "A", fix label "B", no alternative, undo 1 and done 0 give "A|B||10".
        model.healthShown = line->text(*t) + QLatin1Char('|') + (line->fixLabel ? (*line->fixLabel)(*t) : QString()) +
                            QLatin1Char('|') + (line->altLabel ? (*line->altLabel)(*t) : QString()) + QLatin1Char('|') +
                            QString::number(line->undo) + QString::number(line->done);
      }
    }
    if (live) {
      const LivePhase phase = live->phase();
      // Going live is offered in the idle phase only. Phases other than idle, starting and live
      // leave both this and liveActive false.
      model.goLiveAvailable = live->available() && phase == LivePhase::idle;
      model.liveActive = phase == LivePhase::starting || phase == LivePhase::live;
      // Notice and saved recording are shown only while idle, so they vanish from the model as
      // soon as a new stream starts.
      if (phase == LivePhase::idle && live->notice()) {
        model.liveError = (*live->notice())(*t);
      }
      if (phase == LivePhase::idle) {
        model.recordSaved = live->recordSaved();
      }
    }
    if (watch) {
      if (watch->notice()) {
        model.watchNotice = (*watch->notice())(*t);
      }
      std::vector<VoiceWatchRow> rows;
      const auto all = watch->watching();
      for (auto it = all.begin(); it != all.end(); ++it) {
        // A closed watch can still be in the container; it gets no row.
        if (it->phase == WatchPhase::closed) {
          continue;
        }
        rows.push_back({w->nameOf(it.key()), it->phase == WatchPhase::open, controlOf(it->control)});
      }
      model.watching = std::move(rows);
    } else if (withStreams) {
      // The stream session existed but its controller has gone: the model gets an empty list,
      // where a voice session without streams leaves the field at its default.
      model.watching = std::vector<VoiceWatchRow>{};
    }
    return model;
  };

  // The getters and pointers are captured by value in each action, because the panel runs them
  // long after this function has returned.
  out.actions = [voice, live, watch, m, world, texts, setStreamSettings, dialogs](bool touch) {
    VoicePanelActions a;
    a.dismissNotice = [voice] {
      if (voice) {
        voice->dismissNotice();
      }
    };
    a.rejoin = [voice] {
      if (voice) {
        voice->rejoin();
      }
    };
    a.dismissRejoin = [voice] {
      if (voice) {
        voice->dismissRejoin();
      }
    };
    a.toggleCamera = [voice] {
      if (voice) {
        voice->toggleCamera();
      }
    };
    a.toggleMute = [voice] {
      if (voice) {
        voice->toggleMute();
      }
    };
    a.toggleDeafen = [voice] {
      if (voice) {
        voice->toggleDeafen();
      }
    };
    a.leave = [voice] {
      if (voice) {
        detachTask(voice->leave(), kLog, QStringLiteral("leave"));
      }
    };
    // The live actions stay empty without a live controller. The check inside each one is still
    // needed, since the controller may go between building the panel and the click.
    if (live) {
      a.goLive = [voice, live, world, texts, setStreamSettings, dialogs] {
        if (!voice || !live) {
          return;
        }
        const WorldPtr w = world();
        const auto channel = voice->call().channel();
        // Resolved at the click. No call, an unknown channel and an empty name all end in an empty
        // string here, which the dialog call below replaces with the fallback text.
        const QString name = channel ? channelName(*w, *channel).value_or(QString()) : QString();
        showGoLiveDialog(dialogs, *live, setStreamSettings, othersInCall(*w, channel),
                         name.isEmpty() ? texts()->text(TextKey::voiceChannelFallback) : name,
                         voice->settings()->streaming, lasting(texts()), Capabilities::current().inAppLive);
      };
      a.dismissLiveError = [live] {
        if (live) {
          live->dismissError();
        }
      };
      a.dismissRecordSaved = [live] {
        if (live) {
          live->dismissRecordSaved();
        }
      };
      a.liveStrip = [live, world, texts](QWidget* parent) -> QWidget* {
        if (!live) {
          return nullptr;
        }
        // The strip gets a reference to the texts on each call, so the closure holds the shared
        // pointer that keeps the table alive. The strip stays in the language it was made with.
        auto held = texts();
        return new LiveStrip(
            *live, world, [held]() -> const AppLocalizations& { return *held; }, parent);
      };
    }
    if (watch) {
      a.dismissWatchNotice = [watch] {
        if (watch) {
          watch->dismissNotice();
        }
      };
      a.showWatch = [watch, world](const QString& name) {
        if (watch) {
          // Rows know only the display name, so the id is looked up again at the click; without a
          // match nothing happens.
          if (const auto id = streamerNamed(*watch, *world(), name)) {
            watch->show(*id);
          }
        }
      };
      a.stopWatch = [watch, world](const QString& name) {
        if (watch) {
          if (const auto id = streamerNamed(*watch, *world(), name)) {
            watch->close(*id);
          }
        }
      };
    }
    a.healthLine = [voice, m, texts, touch](QWidget* parent) -> QWidget* {
      return voice ? healthLineOf(*voice, *m, texts(), touch, parent) : nullptr;
    };
    return a;
  };

  // The phase decides and not the channel, so a call that is still being set up already counts.
  out.inCall = [voice] { return voice && voice->call().phase() != CallPhase::idle; };
  out.cameraCount = [voice] { return voice ? cameraCount(voice->call()) : 0; };
  out.pane = [voice, world]() -> VideoPaneModel {
    return voice ? VideoPaneModel::of(voice->call(), *world()) : VideoPaneModel{};
  };
  out.paneActions.hideCamera = [voice](std::int64_t user, bool hide) {
    if (voice) {
      voice->call().hideCamera(user, hide);
    }
  };
  out.paneActions.setCameraQuality = [voice](std::int64_t user, CameraQuality quality) {
    if (voice) {
      voice->call().setCameraQuality(user, quality);
    }
  };
  out.setPaneShown = [voice](bool shown) {
    // The shell reports the pane as hidden when it is torn down, which can come after the session
    // has closed; the report then stops here.
    if (voice && !voice->closed()) {
      voice->call().setPaneShown(shown);
    }
  };
  out.speaking = [voice] {
    QSet<qint64> set;
    if (voice) {
      for (auto id : voice->call().speakers()) {
        set.insert(id);
      }
    }
    return set;
  };
  out.callChannel = [voice]() -> std::optional<qint64> {
    // In the idle phase there is no call channel, even if the controller still names one.
    if (!voice || voice->call().phase() == CallPhase::idle) {
      return std::nullopt;
    }
    const auto channel = voice->call().channel();
    return channel ? std::optional<qint64>(*channel) : std::nullopt;
  };
  out.linkTrouble = [voice](qint64 user) {
    return voice && voice->call().phase() != CallPhase::idle && voice->call().troubled().count(user) > 0;
  };
  // Left empty without a watch controller, so a caller has to test these functions before calling
  // them.
  if (watch) {
    out.canWatch = [watch](qint64 user) { return watch && watch->canWatch(user); };
    out.watch = [watch](qint64 user) {
      if (watch) {
        watch->watch(user);
      }
    };
    // Goes by presence in the container whatever the phase, while the panel's rows leave closed
    // watches out.
    out.isWatching = [watch](qint64 user) { return watch && watch->watching().contains(user); };
  }
  return out;
}

}  // namespace tovrin::app
