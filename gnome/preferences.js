// The preferences window: which candidates, how they are printed, and where the indicator sits.
// Written once for both module formats: the entry point around it brings Adw and Gtk.

const POSITIONS = [['left', 'Left'], ['center', 'Center'], ['right', 'Right']];

// The names as the entry shows them, and back: separated by commas.
function namesText(names) {
    return names.join(', ');
}
function namesFromText(text) {
    return text.split(',').map(name => name.trim()).filter(name => name !== '');
}

function switchRow(settings, key, title, subtitle) {
    const row = new Adw.ActionRow({title, subtitle});
    const toggle = new Gtk.Switch({valign: Gtk.Align.CENTER});
    settings.bind(key, toggle, 'active', 0);
    row.add_suffix(toggle);
    row.activatable_widget = toggle;
    return row;
}

function fillWindow(window, settings) {
    const page = new Adw.PreferencesPage();
    window.add(page);

    const candidates = new Adw.PreferencesGroup({
        title: 'Candidates',
        description: 'A candidate is shown when its name contains one of these, in any case.',
    });
    page.add(candidates);
    // Taken when applied, so that the client is not started again at every key.
    const names = new Adw.EntryRow({
        title: 'Names, separated by commas (empty: every candidate)',
        show_apply_button: true,
        text: namesText(settings.get_strv('names')),
    });
    names.connect('apply', () => settings.set_strv('names', namesFromText(names.text)));
    candidates.add(names);
    candidates.add(switchRow(settings, 'left', 'Left candidates',
        'Show trivel, bérluzaux, tolem and dorvane instead of the names'));
    candidates.add(switchRow(settings, 'short', 'Short names',
        'Cut each name before its last space'));

    const bar = new Adw.PreferencesGroup({title: 'Top bar'});
    page.add(bar);
    const position = new Adw.ComboRow({
        title: 'Position',
        model: Gtk.StringList.new(POSITIONS.map(([, title]) => title)),
    });
    const current = POSITIONS.findIndex(([key]) => key === settings.get_string('position'));
    position.selected = Math.max(current, 0);
    position.connect('notify::selected',
        () => settings.set_string('position', POSITIONS[position.selected][0]));
    bar.add(position);
    const length = new Adw.ActionRow({
        title: 'Longest line',
        subtitle: 'Characters shown in the top bar; a longer line ends with …',
    });
    // The schema's range, as GSettings describes it: ('range', <(min, max)>).
    const [, [least, most]] = settings.settings_schema.get_key('max-length').get_range()
        .recursiveUnpack();
    const lengthButton = Gtk.SpinButton.new_with_range(least, most, 1);
    lengthButton.valign = Gtk.Align.CENTER;
    settings.bind('max-length', lengthButton, 'value', 0);
    length.add_suffix(lengthButton);
    bar.add(length);
}
