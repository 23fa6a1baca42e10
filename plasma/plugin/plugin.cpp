#include <QQmlEngine>
#include <QQmlExtensionPlugin>

#include "listener.hpp"

namespace quill_gauge::plasma {

/// The widget's private QML module: the listener, and nothing else.
class Plugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

 public:
  void registerTypes(const char* uri) override { qmlRegisterType<Listener>(uri, 1, 0, "Listener"); }
};

}  // namespace quill_gauge::plasma

#include "plugin.moc"
