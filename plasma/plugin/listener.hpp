#pragma once

#include <QObject>
#include <QProcess>
#include <QQmlParserStatus>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <memory>

namespace quill_gauge::plasma {

/// Runs `quill_gauge --listen` for the widget and tells what it printed, line by line; starts
/// it again 10 s after it ended, and at once when a setting changes. The client is stopped when
/// the widget goes.
class Listener : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QStringList names READ names WRITE set_names NOTIFY settings_changed)
  Q_PROPERTY(bool left READ left WRITE set_left NOTIFY settings_changed)
  Q_PROPERTY(bool shortNames READ short_names WRITE set_short_names NOTIFY settings_changed)
  Q_PROPERTY(QString line READ line NOTIFY line_changed)
  Q_PROPERTY(QVariantList entries READ entries NOTIFY line_changed)
  Q_PROPERTY(bool hasLine READ has_line NOTIFY line_changed)
  Q_PROPERTY(QString lastError READ last_error NOTIFY last_error_changed)
  Q_PROPERTY(bool waiting READ waiting NOTIFY state_changed)
  Q_PROPERTY(QString status READ status NOTIFY state_changed)

 public:
  explicit Listener(QObject* parent = nullptr);
  ~Listener() override;

  QStringList names() const { return names_; }
  void set_names(const QStringList& names);
  bool left() const { return left_; }
  void set_left(bool left);
  bool short_names() const { return short_names_; }
  void set_short_names(bool short_names);

  QString line() const { return line_; }
  QVariantList entries() const { return entries_; }
  bool has_line() const { return has_line_; }
  QString last_error() const { return last_error_; }
  bool waiting() const { return waiting_; }
  QString status() const { return status_; }

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void settings_changed();
  void line_changed();
  void last_error_changed();
  void state_changed();

 private:
  void settings_set();
  void start();
  void stop();
  void read_lines();
  void read_errors();
  void ended(const QString& why);
  void set_state(bool waiting, const QString& status);

  QStringList names_;
  bool left_ = false;
  bool short_names_ = false;
  // Settings come one property at a time: the client starts once they all are set.
  bool complete_ = false;
  QString line_;
  QVariantList entries_;
  bool has_line_ = false;
  QString last_error_;
  bool waiting_ = false;
  QString status_;
  std::unique_ptr<QProcess> process_;
  // The next start: 10 s after an end, or right after a change of the settings.
  QTimer restart_;
};

}  // namespace quill_gauge::plasma
