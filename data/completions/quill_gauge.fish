# fish completion for quill_gauge
complete -c quill_gauge -f
complete -c quill_gauge -s h -l help -d 'Print help information'
complete -c quill_gauge -s V -l version -d 'Print version information'
complete -c quill_gauge -s n -l names -x -d 'List of candidates we want the counts of'
complete -c quill_gauge -l left -d 'Print left candidates'
complete -c quill_gauge -l list -d 'List candidates'
complete -c quill_gauge -l listen -d "Doesn't terminate, print when updated"
complete -c quill_gauge -l notify -d 'Send a notification when an update is received'
complete -c quill_gauge -l short -d 'Short print'
