@rem The environment of an orvend_disp kit, for Windows: call it from the console or the
@rem launcher script that then starts the host application (or the renderer), e.g.
@rem   call C:\orvend_disp-<version>-windows-x64\env\orvend_disp.bat
@rem Every path is relative to the kit's folder, found from the place of this file (never from
@rem an ORVEND_ROOT already set), so the folder may be moved or copied as it is. PowerShell:
@rem env\orvend_disp.ps1 beside it.
@rem   ORVEND_ROOT         the kit's folder;
@rem   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.dll) in front, once;
@rem   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front,
@rem                       once;
@rem   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
@rem No other variable is set or changed (_orvend_list is used and cleared). No parenthesised
@rem blocks: a ")" in an existing value (C:\Program Files (x86)\...) would end them early. An
@rem earlier place of a folder is dropped from the list (twice, for two in a row) before the folder
@rem goes in front.
@for %%I in ("%~dp0..") do @set "ORVEND_ROOT=%%~fI"
@set "_orvend_list=;%ARNOLD_PLUGIN_PATH%;"
@call set "_orvend_list=%%_orvend_list:;%ORVEND_ROOT%\plugins;=;%%"
@call set "_orvend_list=%%_orvend_list:;%ORVEND_ROOT%\plugins;=;%%"
@set "_orvend_list=%_orvend_list:;;=;%"
@set "_orvend_list=%_orvend_list:~1,-1%"
@if defined _orvend_list set "ARNOLD_PLUGIN_PATH=%ORVEND_ROOT%\plugins;%_orvend_list%"
@if not defined _orvend_list set "ARNOLD_PLUGIN_PATH=%ORVEND_ROOT%\plugins"
@set "_orvend_list=;%PYTHONPATH%;"
@call set "_orvend_list=%%_orvend_list:;%ORVEND_ROOT%\python;=;%%"
@call set "_orvend_list=%%_orvend_list:;%ORVEND_ROOT%\python;=;%%"
@set "_orvend_list=%_orvend_list:;;=;%"
@set "_orvend_list=%_orvend_list:~1,-1%"
@if defined _orvend_list set "PYTHONPATH=%ORVEND_ROOT%\python;%_orvend_list%"
@if not defined _orvend_list set "PYTHONPATH=%ORVEND_ROOT%\python"
@set "_orvend_list="
@if not defined ORVEND_OUTPUT_DIR set "ORVEND_OUTPUT_DIR=%ORVEND_ROOT%\renders"
