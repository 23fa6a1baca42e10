// The indicator: the last line of the installed `quill_gauge --listen` in the top bar, and its
// entries in a menu. The client decides the line, the selection and the errors; this only shows
// them, and starts the client again when it ends. Written once for both module formats: the
// entry point around it brings GObject, Gio, GLib, St, Clutter, Main, PanelMenu and PopupMenu.

// After the client ended, the next start waits this long, so that a client that fails at once
// is not started in a busy loop.
const RESTART_SECONDS = 10;
// The client keeps listening when the service leaves the bus, and would show its last counts as
// if they were current: the extension follows the name's owner (a match at the bus, not a call
// to the service) and shows that it waits instead.
const SERVICE_NAME = 'org.brenlow.ElectionQuillGauger';
const SIGTERM = 15;
const WAITING_TEXT = 'Counts: waiting';
const STARTING_TEXT = 'Counts: …';
// The client prints an empty line when no candidate is selected.
const NO_COUNTS_TEXT = 'Counts: none';

// The client's command line, from the preferences.
function clientArguments(settings) {
    const argv = ['quill_gauge', '--listen'];
    // One word per name, so that a name that begins with a dash is still a name.
    for (const name of settings.get_strv('names')) {
        if (name !== '')
            argv.push(`--names=${name}`);
    }
    if (settings.get_boolean('left'))
        argv.push('--left');
    if (settings.get_boolean('short'))
        argv.push('--short');
    return argv;
}

// The line cut to at most `limit` characters (code points), its end replaced by an ellipsis.
function cutLine(line, limit) {
    const characters = Array.from(line);
    if (characters.length <= limit)
        return line;
    return `${characters.slice(0, Math.max(limit - 1, 0)).join('')}…`;
}

// The entries of a report line: "name : count" joined by ", ". A name may itself hold ", ".
function reportEntries(line) {
    const entries = [];
    const entry = /(.*?) : (\d+)(?:, |$)/y;
    while (entry.lastIndex < line.length) {
        const match = entry.exec(line);
        if (match === null)
            break;
        entries.push({name: match[1], count: match[2]});
    }
    return entries;
}

// What ended a client, for the menu: its last error line, else how it ended.
function describeEnd(process, errorLine) {
    if (errorLine !== '')
        return errorLine;
    if (process.get_if_signaled())
        return `quill_gauge was ended by signal ${process.get_term_sig()}`;
    return `quill_gauge ended with status ${process.get_exit_status()}`;
}

// One run of the client: each line of its standard output goes to onLine; once it has ended and
// both of its pipes are read to their end, onEnd gets what ended it. Neither is called after
// stop().
class Client {
    constructor(argv, onLine, onEnd) {
        this._onLine = onLine;
        this._onEnd = onEnd;
        this._errorLine = '';
        this._cancellable = new Gio.Cancellable();
        this._decoder = new TextDecoder();
        // Throws when the program cannot be started (not on PATH, say).
        this._process = Gio.Subprocess.new(argv,
            Gio.SubprocessFlags.STDOUT_PIPE | Gio.SubprocessFlags.STDERR_PIPE);
        // The exit and the ends of the two pipes.
        this._pending = 3;
        this._readLines(this._process.get_stdout_pipe(), line => this._onLine(line));
        this._readLines(this._process.get_stderr_pipe(), line => {
            if (line !== '')
                this._errorLine = line;
        });
        this._process.wait_async(this._cancellable, (process, result) => {
            try {
                process.wait_finish(result);
            } catch (error) {
                if (error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
                    return;
            }
            this._partDone();
        });
    }

    stop() {
        this._cancellable.cancel();
        // Without a handler of its own, the client ends at once; a client that has already
        // ended is not signalled.
        this._process.send_signal(SIGTERM);
    }

    _readLines(pipe, handle) {
        const stream = new Gio.DataInputStream({base_stream: pipe, close_base_stream: true});
        const next = () => stream.read_line_async(GLib.PRIORITY_DEFAULT, this._cancellable,
            (source, result) => {
                let bytes = null;
                try {
                    [bytes] = source.read_line_finish(result);
                } catch (error) {
                    // Stopped: the pipe is closed now rather than when it is collected.
                    if (error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED)) {
                        stream.close(null);
                        return;
                    }
                }
                if (bytes === null) {
                    stream.close(null);
                    this._partDone();
                    return;
                }
                handle(this._decoder.decode(bytes));
                next();
            });
        next();
    }

    _partDone() {
        this._pending -= 1;
        if (this._pending === 0)
            this._onEnd(describeEnd(this._process, this._errorLine));
    }
}

const QuillGaugeIndicator = GObject.registerClass(
class QuillGaugeIndicator extends PanelMenu.Button {
    _init(openPreferences) {
        super._init(0.5, 'Quill Gauge');
        // Plain text: a name is shown as it is spelled, whatever it holds.
        this._label = new St.Label({
            text: STARTING_TEXT,
            y_align: Clutter.ActorAlign.CENTER,
            style_class: 'quill-gauge-label',
        });
        this.add_child(this._label);
        this._rows = new PopupMenu.PopupMenuSection();
        this.menu.addMenuItem(this._rows);
        this.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
        this.menu.addAction('Preferences', openPreferences);
    }

    // Shows the state: the last line, or waiting with the error line; the bar's text cut to
    // `limit` characters.
    show(state, limit) {
        this._rows.removeAll();
        if (state.waiting) {
            this._label.text = WAITING_TEXT;
            this._addRow('Waiting for the counts:', null);
            this._addRow(state.error, null, 'quill-gauge-error');
            return;
        }
        if (state.line === null) {
            this._label.text = STARTING_TEXT;
            return;
        }
        this._label.text = state.line === '' ? NO_COUNTS_TEXT : cutLine(state.line, limit);
        const entries = reportEntries(state.line);
        if (entries.length === 0 && state.line !== '')
            this._addRow(state.line, null);
        for (const {name, count} of entries)
            this._addRow(name, count);
        if (state.line === '')
            this._addRow('No candidate is selected', null);
    }

    _addRow(text, count, styleClass = null) {
        // Text to read, not to click: shown as sensitive, but neither highlighted nor activated.
        const row = new PopupMenu.PopupBaseMenuItem({activate: false, hover: false, can_focus: false});
        const label = new St.Label({text, x_expand: true});
        if (styleClass !== null) {
            label.style_class = styleClass;
            label.clutter_text.line_wrap = true;
        }
        row.add_child(label);
        if (count !== null)
            row.add_child(new St.Label({text: count, style_class: 'quill-gauge-count'}));
        this._rows.addMenuItem(row);
    }
});

// The whole extension while enabled: the client, its restart, the indicator and the
// preferences it follows. destroy() undoes all of it.
class QuillGauge {
    constructor(settings, openPreferences) {
        this._settings = settings;
        this._openPreferences = openPreferences;
        this._state = {line: null, error: '', waiting: false};
        this._client = null;
        this._restartId = 0;
        this._indicator = null;
        // Whether the service's name has an owner; null until the bus has said.
        this._serviceOwned = null;
        this._placeIndicator();
        this._settings.connectObject('changed', (_settings, key) => this._changed(key), this);
        this._startClient();
        this._watchId = Gio.bus_watch_name(Gio.BusType.SESSION, SERVICE_NAME,
            Gio.BusNameWatcherFlags.NONE, () => this._serviceAppeared(),
            () => this._serviceVanished());
    }

    destroy() {
        Gio.bus_unwatch_name(this._watchId);
        this._settings.disconnectObject(this);
        this._stopClient();
        this._indicator.destroy();
        this._indicator = null;
        this._settings = null;
    }

    _changed(key) {
        if (key === 'position') {
            this._placeIndicator();
        } else if (key === 'max-length') {
            this._show();
        } else {
            // The client's arguments changed: a new client, at once.
            this._stopClient();
            this._startClient();
        }
    }

    _serviceAppeared() {
        this._serviceOwned = true;
        // Back while waiting: counts at once rather than at the next restart.
        if (this._client === null) {
            this._stopClient();
            this._startClient();
        }
    }

    _serviceVanished() {
        // A name without an owner at the start is the client's to report (it may have the
        // service started): only a service that leaves ends the client.
        const left = this._serviceOwned === true;
        this._serviceOwned = false;
        if (!left || this._client === null)
            return;
        this._stopClient();
        this._ended(`The service ${SERVICE_NAME} left the session bus`);
    }

    _placeIndicator() {
        if (this._indicator !== null)
            this._indicator.destroy();
        this._indicator = new QuillGaugeIndicator(this._openPreferences);
        Main.panel.addToStatusArea('quill-gauge', this._indicator, 0,
            this._settings.get_string('position'));
        this._show();
    }

    _show() {
        this._indicator.show(this._state, this._settings.get_int('max-length'));
    }

    _startClient() {
        try {
            this._client = new Client(clientArguments(this._settings),
                line => this._update({line, error: '', waiting: false}),
                error => this._ended(error));
        } catch (error) {
            this._ended(`Failed to start quill_gauge: ${error.message}`);
        }
    }

    _stopClient() {
        if (this._restartId !== 0) {
            GLib.source_remove(this._restartId);
            this._restartId = 0;
        }
        if (this._client !== null) {
            this._client.stop();
            this._client = null;
        }
    }

    _ended(error) {
        this._client = null;
        this._update({line: null, error, waiting: true});
        this._restartId = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, RESTART_SECONDS, () => {
            this._restartId = 0;
            this._startClient();
            return GLib.SOURCE_REMOVE;
        });
    }

    _update(state) {
        this._state = state;
        this._show();
    }
}
