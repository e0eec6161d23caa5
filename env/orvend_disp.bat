@rem The environment of an orvend_disp install, for Windows: call it from the console or the
@rem launcher script that then starts the host application (or the renderer), e.g.
@rem   call C:\orvend_disp\env\orvend_disp.bat
@rem Every path is relative to the install folder, found from the place of this file, so the
@rem folder may be moved or copied as it is.
@rem   ORVEND_ROOT         the install folder;
@rem   ARNOLD_PLUGIN_PATH  gets the folder of the plug-in (orvend_disp.dll) in front;
@rem   PYTHONPATH          gets the folder of the callbacks package and the set-up helper in front;
@rem   ORVEND_OUTPUT_DIR   where the reference module saves the pictures, unless already set.
@rem No other variable is set or changed. No parenthesised blocks: a ")" in an existing value
@rem (C:\Program Files (x86)\...) would end them early.
@for %%I in ("%~dp0..") do @set "ORVEND_ROOT=%%~fI"
@if defined ARNOLD_PLUGIN_PATH set "ARNOLD_PLUGIN_PATH=%ORVEND_ROOT%\plugins;%ARNOLD_PLUGIN_PATH%"
@if not defined ARNOLD_PLUGIN_PATH set "ARNOLD_PLUGIN_PATH=%ORVEND_ROOT%\plugins"
@if defined PYTHONPATH set "PYTHONPATH=%ORVEND_ROOT%\python;%PYTHONPATH%"
@if not defined PYTHONPATH set "PYTHONPATH=%ORVEND_ROOT%\python"
@if not defined ORVEND_OUTPUT_DIR set "ORVEND_OUTPUT_DIR=%ORVEND_ROOT%\renders"
