// The whole page's stylesheet, for what lies beyond the projects screen. Imported only from code
// that is itself loaded on demand: the entry document links the stylesheets of the modules the
// start chunk imports on demand, and this one would then load at start.
import '../../app.css';
