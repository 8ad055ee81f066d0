export { Channel, emit, invoke, listen, onCloseGuard, onCloseRequested } from './bridge';
export * from './commands';
export * from './plugins';
