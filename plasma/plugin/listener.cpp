/*
 * Keeps one quill_gauge child process running and turns its output into the properties that QML
 * reads. start() builds the process from the settings; read_lines() and read_errors() take its two
 * streams, and ended() arms the timer that leads back to start(). A changed setting takes the same
 * path with no delay, once componentComplete() has run. stop() cuts the signals before it ends the
 * child, so a deliberate stop schedules nothing.
 */
#include "listener.hpp"

#include <string>
#include <vector>

#include "widget_line.hpp"

namespace quill_gauge::plasma {

namespace {

constexpr int RESTART_MS = 10'000;
const QString PROGRAM = QStringLiteral("quill_gauge");

QString text_of(QByteArray bytes) {
  if (bytes.endsWith('\n')) bytes.chop(1);
  return QString::fromUtf8(bytes);
}

}  // namespace

Listener::Listener(QObject* parent) : QObject(parent) {
  restart_.setSingleShot(true);
  connect(&restart_, &QTimer::timeout, this, &Listener::start);
}

// This can block for up to about 2 s, the two waits in stop().
Listener::~Listener() { stop(); }

void Listener::set_names(const QStringList& names) {
  if (names == names_) return;
  names_ = names;
  settings_set();
}

void Listener::set_left(bool left) {
  if (left == left_) return;
  left_ = left;
  settings_set();
}

void Listener::set_short_names(bool short_names) {
  if (short_names == short_names_) return;
  short_names_ = short_names;
  settings_set();
}

void Listener::componentComplete() {
  complete_ = true;
  start();
}

void Listener::settings_set() {
  Q_EMIT settings_changed();
  if (!complete_) return;
  // The settings page writes its fields one by one: one restart for all of them.
  stop();
  // Starting the timer again replaces its pending timeout, so this also cuts short a 10 s wait
  // after an end.
  restart_.start(0);
}

void Listener::start() {
  restart_.stop();
  stop();
  std::vector<std::string> names;
  for (const auto& name : names_) names.push_back(name.toStdString());
  QStringList arguments;
  for (const auto& argument : listen_arguments(names, left_, short_names_)) {
    arguments.push_back(QString::fromStdString(argument));
  }
  process_ = std::make_unique<QProcess>();
  // The client's own input is none of the shell's.
  process_->setStandardInputFile(QProcess::nullDevice());
  connect(process_.get(), &QProcess::readyReadStandardOutput, this, &Listener::read_lines);
  connect(process_.get(), &QProcess::readyReadStandardError, this, &Listener::read_errors);
  connect(process_.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          [this](int status, QProcess::ExitStatus how) {
            // Output may still be buffered when the process ends, so both streams are drained
            // before the end is told.
            read_lines();
            read_errors();
            ended(how == QProcess::CrashExit
                      ? QStringLiteral("quill_gauge ended by a signal")
                      : QStringLiteral("quill_gauge ended with status %1").arg(status));
          });
  connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A crash comes with finished() as well; a failed start does not.
    if (error != QProcess::FailedToStart) return;
    last_error_ = QStringLiteral("failed to start quill_gauge: %1").arg(process_->errorString());
    Q_EMIT last_error_changed();
    ended(QStringLiteral("quill_gauge did not start"));
  });
  // Set before the launch: a failure reported from within the call below would otherwise be
  // overwritten by this state.
  set_state(false, QStringLiteral("quill_gauge is listening"));
  process_->start(PROGRAM, arguments, QIODevice::ReadOnly);
}

void Listener::stop() {
  if (!process_) return;
  // Its end is not an end to report: this is the widget's own doing.
  process_->disconnect(this);
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(1000)) {
      process_->kill();
      process_->waitForFinished(1000);
    }
  }
  process_.reset();
}

void Listener::read_lines() {
  bool changed = false;
  while (process_->canReadLine()) {
    // Each line replaces the one before: with three lines waiting, only the third is split and
    // line_changed() is emitted once.
    line_ = text_of(process_->readLine());
    changed = true;
  }
  if (!changed) return;
  entries_.clear();
  for (const auto& entry : split_entries(line_.toStdString())) {
    entries_.push_back(QVariantMap{{QStringLiteral("name"), QString::fromStdString(entry.name)},
                                   {QStringLiteral("count"), QString::fromStdString(entry.count)}});
  }
  has_line_ = true;
  Q_EMIT line_changed();
}

void Listener::read_errors() {
  // canReadLine() and readLine() work on the current channel, so it must be set back below, or
  // read_lines() would read the errors.
  process_->setReadChannel(QProcess::StandardError);
  QString last;
  while (process_->canReadLine()) {
    const QString text = text_of(process_->readLine());
    if (!text.isEmpty()) last = text;
  }
  process_->setReadChannel(QProcess::StandardOutput);
  if (last.isEmpty()) return;
  last_error_ = last;
  Q_EMIT last_error_changed();
}

void Listener::ended(const QString& why) {
  set_state(true, why + QStringLiteral("; starting it again in %1 s").arg(RESTART_MS / 1000));
  // Only the timer is armed here: the process is still emitting its signal, and start() replaces
  // it later.
  restart_.start(RESTART_MS);
}

void Listener::set_state(bool waiting, const QString& status) {
  if (waiting == waiting_ && status == status_) return;
  waiting_ = waiting;
  status_ = status;
  Q_EMIT state_changed();
}

}  // namespace quill_gauge::plasma
