// The tail of the service log, refreshed every 2 s while the page is shown, with a filter.

import { api } from './api.js';
import { formatTime } from './dom.js';
import { filterLogLines } from './status.js';

const REFRESH_MS = 2000;

export class LogView {
    constructor(onAnswer, onNoAnswer) {
        this.onAnswer = onAnswer;
        this.onNoAnswer = onNoAnswer;
        this.lines = [];
        this.visible = false;
        this.timer = null;
        this.busy = false;
        this.filter = document.getElementById('log-filter');
        this.level = document.getElementById('log-level');
        this.count = document.getElementById('log-count');
        this.auto = document.getElementById('log-auto');
        this.output = document.getElementById('log-lines');
        this.summary = document.getElementById('log-summary');
        document.getElementById('log-controls').addEventListener('submit', (e) => e.preventDefault());
        document.getElementById('log-refresh').addEventListener('click', () => this.refresh());
        this.filter.addEventListener('input', () => this.render());
        this.level.addEventListener('change', () => this.render());
        this.count.addEventListener('change', () => this.refresh());
        this.auto.addEventListener('change', () => this.schedule());
    }

    show() {
        this.visible = true;
        this.refresh();
    }

    hide() {
        this.visible = false;
        clearTimeout(this.timer);
    }

    schedule() {
        clearTimeout(this.timer);
        if (this.visible && this.auto.checked) {
            this.timer = setTimeout(() => this.refresh(), REFRESH_MS);
        }
    }

    async refresh() {
        if (this.busy) {
            return;
        }
        this.busy = true;
        clearTimeout(this.timer);
        try {
            const answer = await api.serviceLog(Number(this.count.value));
            this.onAnswer();
            if (answer.ok) {
                this.lines = answer.text.split('\n').filter((line) => line !== '');
                this.fetchedAt = Date.now();
                this.error = null;
            } else {
                this.error = `The service refused the log (${answer.status}): ${answer.text}`;
            }
        } catch (error) {
            this.onNoAnswer(error);
            this.error = 'The service does not answer; the lines below may be out of date.';
        } finally {
            this.busy = false;
        }
        this.render();
        this.schedule();
    }

    render() {
        const atBottom =
            this.output.scrollHeight - this.output.scrollTop - this.output.clientHeight < 24;
        const shown = filterLogLines(this.lines, this.filter.value, this.level.value);
        this.output.textContent = shown.join('\n');
        const filtered = shown.length !== this.lines.length;
        const parts = [
            filtered ? `${shown.length} of ${this.lines.length} lines` : `${this.lines.length} lines`,
        ];
        if (this.fetchedAt) {
            parts.push(`fetched ${formatTime(this.fetchedAt)}`);
        }
        if (this.error) {
            parts.push(this.error);
        }
        this.summary.textContent = parts.join(' · ');
        this.summary.classList.toggle('error', Boolean(this.error));
        if (atBottom) {
            this.output.scrollTop = this.output.scrollHeight;
        }
    }
}
