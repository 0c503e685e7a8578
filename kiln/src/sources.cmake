# The portable core: application, bridge, plugins, store, tray, runtime.
