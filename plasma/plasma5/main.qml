import QtQuick 2.15
import org.kde.plasma.plasmoid 2.0
import org.quill_gauge.private 1.0

// Plasma 5's root item: the representations are the applet's attached properties.
Item {
    id: root

    Plasmoid.toolTipMainText: "Signature counts"
    Plasmoid.toolTipSubText: counts.waiting ? counts.status : counts.line
    Plasmoid.compactRepresentation: PanelLine {
        listener: counts
        onClicked: plasmoid.expanded = !plasmoid.expanded
    }
    Plasmoid.fullRepresentation: Popup {
        listener: counts
    }

    Listener {
        id: counts

        names: plasmoid.configuration.names
        left: plasmoid.configuration.left
        shortNames: plasmoid.configuration.shortNames
    }
}
