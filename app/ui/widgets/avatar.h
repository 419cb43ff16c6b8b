#pragma once

// The round picture of a person: the uploaded picture when there is one and the file address is
// known, else the initial on the accent colour. A ring marks a speaker; dimmed is 45 % opacity.

#include <functional>
#include <optional>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "app/proto/server_records.h"

class QPainter;

namespace tovrin::app {

class ImageSource;

/// Handed down from the logged-in home view to every avatar below it.
struct AvatarFiles {
  /// A stored file name to its download URL; none without a server connection object.
  std::function<QUrl(const QString& fileName)> fileUri;
  ImageSource* images = nullptr;
  /// The colour of a stored accent, none for an unknown one (the theme's palette).
  std::function<std::optional<QColor>(const QString& accent)> accentColor;
};

/// The initial shown without a picture: the first Unicode scalar value upper-cased; "?" when empty.
QString avatarInitial(const QString& userName);

/// The look of an avatar, resolved: what the painter needs.
struct AvatarLook {
  QString userName;
  int size = 28;
  bool speaking = false;
  bool dimmed = false;
  std::optional<QColor> accent;
};

/// Paints an avatar of `look.size` with its top left at `topLeft`; `picture` null draws the initial.
/// Shared with the list views, which paint rows without widgets.
void paintAvatar(QPainter& painter, QPointF topLeft, const AvatarLook& look, const QImage& picture);

class Avatar : public QWidget {
  Q_OBJECT

 public:
  Avatar(QString userName, int size, std::optional<Profile> profile, AvatarFiles files, QWidget* parent = nullptr);

  void setSpeaking(bool speaking);
  void setDimmed(bool dimmed);
  void setProfile(std::optional<Profile> profile);
  void setUserName(QString userName);

  AvatarLook look() const;
  /// The picture shown, null while the initial shows.
  const QImage& picture() const { return picture_; }
  /// The stored picture name being shown or loaded, none for the initial.
  const std::optional<QString>& pictureName() const { return pictureName_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fetchPicture();

  QString userName_;
  int size_;
  std::optional<Profile> profile_;
  AvatarFiles files_;
  bool speaking_ = false;
  bool dimmed_ = false;
  std::optional<QString> pictureName_;
  QImage picture_;
};

}  // namespace tovrin::app
