import './styles.css';
import { renderApp } from './app.js';

renderApp(document.getElementById('root'));
