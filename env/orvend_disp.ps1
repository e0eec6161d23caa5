# The environment of an orvend_disp kit, for Windows PowerShell and PowerShell 7: dot-source it
# in the session or the launcher script that then starts the host application, e.g.
#   . C:\orvend_disp-<version>-windows-x64\env\orvend_disp.ps1
# As env\orvend_disp.bat does, from this file's own place (never from an ORVEND_ROOT already
# set):
#   ORVEND_ROOT         the kit's folder;
#   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.dll) in front, once;
#   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front,
#                       once;
#   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
# No other variable is set or changed.
& {
    $root = [System.IO.Path]::GetFullPath((Join-Path $PSScriptRoot '..'))
    $sep = [System.IO.Path]::PathSeparator
    # The list with the folder in front and nowhere else (Windows names ignore case).
    function Add-First([string]$list, [string]$folder) {
        $rest = @($list -split [regex]::Escape($sep) | Where-Object { $_ -and ($_ -ine $folder) })
        return (@($folder) + $rest) -join $sep
    }
    $env:ORVEND_ROOT = $root
    $env:ARNOLD_PLUGIN_PATH = Add-First $env:ARNOLD_PLUGIN_PATH (Join-Path $root 'plugins')
    $env:PYTHONPATH = Add-First $env:PYTHONPATH (Join-Path $root 'python')
    if (-not $env:ORVEND_OUTPUT_DIR) { $env:ORVEND_OUTPUT_DIR = Join-Path $root 'renders' }
}
