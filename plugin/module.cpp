// The loadable module: all of its code is in the plugin's static library, linked whole; the
// export map keeps AvisynthPluginInit2 as the only visible symbol.
