#include "room/client/relay_link.h"

#include <span>

#include "room/client/monotonic.h"

namespace tovrin::room {

static_assert(media::kHeaderRoom >= MediaHeader::kSize + MediaHeader::kSendStampSize,
              "an encoded unit's room holds the header and a send stamp");

QString link_kind_name(RoomLink::Kind kind) {
  return kind == RoomLink::Kind::LiveKit ? QStringLiteral("livekit") : QStringLiteral("relay");
}

void RelayLink::onText(const QString& text) {
  auto msg = control::read_server_message(text);
  if (!msg) {
    return;
  }
  if (const auto* join = std::get_if<control::Join>(&*msg)) {
    sendStamps_ = join->sendStamps;
  }
  if (events_.message) {
    events_.message(*msg);
  }
}

void RelayLink::onBinary(const QByteArray& frame) {
  if (events_.media) {
    events_.media(frame);
  }
}

void RelayLink::send(const control::ClientMessage& message) {
  if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
    socket_->sendTextMessage(control::write_message(message));
  }
}

qsizetype RelayLink::sendMedia(const MediaHeader& header, const OutgoingMedia& media) {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
    return 0;
  }
  MediaHeader h = header;
  if (sendStamps_ && h.kind == TrackKind::Video) {
    // Taken as the unit goes onto the socket, after any wait for the encoder or this thread: the
    // server reads only the link's own queue from it.
    h.sent = static_cast<std::uint32_t>(monotonic_us() * 9 / 100);
  }
  qsizetype size = 0;
  if (const std::span<std::uint8_t> room = media.shared.room(); room.size() >= h.size()) {
    // The header goes into the room the encoder left in front of the unit, and the socket copies
    // both at once (it copies whatever it sends): the unit is not first copied behind a header.
    // The unit's other holders read only the bytes behind the room.
    std::uint8_t* frame = room.data() + room.size() - h.size();
    write_media_header(frame, h);
    size = static_cast<qsizetype>(h.size() + media.shared->size());
    socket_->sendBinaryMessage(QByteArray::fromRawData(reinterpret_cast<const char*>(frame), size));
  } else {
    // Into the one frame buffer rather than a new one per unit: a fresh large allocation at every
    // unit costs more than the copy (the allocator hands the memory back and faults it in again).
    if (media.shared) {
      encode_media_into(sendFrame_, h, media.shared->data(), media.shared->size());
    } else {
      encode_media_into(sendFrame_, h, reinterpret_cast<const std::uint8_t*>(media.payload.constData()),
                        static_cast<std::size_t>(media.payload.size()));
    }
    size = sendFrame_.size();
    socket_->sendBinaryMessage(sendFrame_);
  }
  // Out now rather than on the loop's next turn: a unit's latency is what this layer is for.
  socket_->flush();
  return size;
}

}  // namespace tovrin::room
