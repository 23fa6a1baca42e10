import QtQuick
import org.kde.plasma.plasmoid
import org.quill_gauge.private

// Plasma 6's root item: the applet's own item type holds the representations.
PlasmoidItem {
    id: root

    toolTipMainText: "Signature counts"
    toolTipSubText: counts.waiting ? counts.status : counts.line
    compactRepresentation: PanelLine {
        listener: counts
        onClicked: root.expanded = !root.expanded
    }
    fullRepresentation: Popup {
        listener: counts
    }

    Listener {
        id: counts

        names: Plasmoid.configuration.names
        left: Plasmoid.configuration.left
        shortNames: Plasmoid.configuration.shortNames
    }
}
